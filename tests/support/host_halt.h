// Host stand-in for the target's endless halt loop: it throws, so a test
// can see that the loader stopped and what it had sent before.
#ifndef TESTS_SUPPORT_HOST_HALT_H
#define TESTS_SUPPORT_HOST_HALT_H

struct loader_halted {};

#endif
