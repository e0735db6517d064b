// The size table that boot loaders and tools find through boot header word
// 0x38. Nothing in the image reads it.

    .section .image.size_table, "a"
    .balign 4
    .global size_table
size_table:
    .word 6                             // entry length in words
    .ascii "VOXB"
    .word unpacked_size_word_offset     // file offset of the unpacked-size word
    .word image_run_time_extra_size     // memory used beyond the file: BSS, stack, heap
    .word 0x8000                        // kernel offset from the RAM base
    .word 0x10000                       // decompression heap size
    .word 0                             // end of the table
