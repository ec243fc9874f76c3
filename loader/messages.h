// The loader's texts: the empty text the formatting engine ends every print
// with, and the ten messages, in the order they sit in the image.
#ifndef LOADER_MESSAGES_H
#define LOADER_MESSAGES_H

extern "C" {
extern const char empty_text[];
extern const char msg_lp_print_fatal[];
extern const char msg_banner[];
extern const char msg_notice[];
extern const char msg_bad_properties[];
extern const char msg_system_halted[];
extern const char msg_decompressing[];
extern const char msg_done[];
extern const char msg_failed[];
extern const char msg_data_error[];
extern const char msg_starting_kernel[];
}

#endif
