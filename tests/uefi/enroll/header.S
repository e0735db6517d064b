// PE/COFF headers of the key enroller: one section for everything, no
// relocations (the program reaches all its data relative to the program
// counter). Sizes come from enroll.ld.

    .section .enroll.header, "a"
header_start:
    .ascii "MZ"
    .fill 0x3a, 1, 0
    .word pe_header - header_start

pe_header:
    .ascii "PE\0\0"
    .short 0x1c2                        // Machine: 32-bit ARM (Thumb-capable)
    .short 1                            // NumberOfSections
    .word 0, 0, 0
    .short optional_header_end - optional_header
    .short 0x306                        // executable, no line numbers, 32-bit, no debug

optional_header:
    .short 0x10b                        // PE32
    .byte 2, 20
    .word enroll_size_of_code
    .word 0, 0
    .word enroll_entry_point
    .word enroll_text_start             // BaseOfCode
    .word enroll_text_start             // BaseOfData
    .word 0                             // ImageBase
    .word 0x1000, 0x200                 // section and file alignment
    .short 0, 0, 0, 0, 0, 0
    .word 0
    .word enroll_size_of_image
    .word enroll_text_start             // SizeOfHeaders
    .word 0
    .short 10                           // IMAGE_SUBSYSTEM_EFI_APPLICATION
    .short 0
    .word 0, 0, 0, 0, 0
    .word 6
    .fill 6 * 8, 1, 0
optional_header_end:

    .ascii ".text\0\0\0"
    .word enroll_size_of_code           // VirtualSize
    .word enroll_text_start             // VirtualAddress
    .word enroll_size_of_code           // SizeOfRawData
    .word enroll_text_start             // PointerToRawData
    .word 0, 0
    .short 0, 0
    .word 0xe0000060                    // code, initialised data, execute, read, write
