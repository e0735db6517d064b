// The file's last word: the file's size, as the link computes it. A boot
// loader that loaded less than the whole file leaves it different, and the
// start code halts before it reads the address table or anything else of the
// initialised data in front of it (start.S).

    .section .image.end_marker, "a"
    .balign 4
    .global image_end_marker
image_end_marker:
    .word image_end_address
