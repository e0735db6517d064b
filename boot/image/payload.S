// The compressed kernel image: one .xz stream and, directly behind it, the
// kernel's unpacked size as a little-endian word.

    .section .image.payload, "a"
    .balign 4
    .global compressed_image_start, unpacked_size_word, compressed_image_end
compressed_image_start:
    .incbin PAYLOAD_FILE
unpacked_size_word:
    .byte (UNPACKED_SIZE) & 0xff, ((UNPACKED_SIZE) >> 8) & 0xff
    .byte ((UNPACKED_SIZE) >> 16) & 0xff, ((UNPACKED_SIZE) >> 24) & 0xff
compressed_image_end:
