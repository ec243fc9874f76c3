// Stops the system for good after a fatal message.
#ifndef LOADER_HALT_H
#define LOADER_HALT_H

// Target: an endless loop doing nothing. Host builds substitute a version
// that lets a test observe the stop.
[[noreturn]] void halt();

#endif
