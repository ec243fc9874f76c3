/* The LZMA stream, included whole so its length takes part in the link. */
    .section .payload, "a", @progbits
    .incbin "payload.lzma"
