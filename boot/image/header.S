// The first 512 bytes of the image: the boot header that a boot loader enters at
// offset 0, which doubles as the MS-DOS header, then the PE/COFF headers that
// make the same file an EFI application. Every size and address comes from
// the final link (absolute symbols of image.ld).

    .section .image.header, "ax"
    .arm

    .global image_header
image_header:
    // "MZ" and two bytes that make an exclusive-or of r5 with 0x4d000; the
    // pair cancels out.
    .word 0xe2255a4d
    .word 0xe2255a4d
    .rept 6
    mov r0, r0
    .endr
    b raw_boot_start
    .word 0x016f2818                    // image_magic
    .word 0                             // image_start_address: position independent
    .word image_end_address             // end of the file; BSS, stack and heap not counted
    .word 0x04030201                    // byte_order_word
    .word 0x45454545                    // table_marker
    .word size_table_offset
    .word pe_header - image_header      // e_lfanew

pe_header:
    .ascii "PE\0\0"
    // COFF file header
    .short 0x1c2                        // Machine: IMAGE_FILE_MACHINE_THUMB (32-bit ARM)
    .short 2                            // NumberOfSections
    .word 0                             // TimeDateStamp
    .word 0                             // PointerToSymbolTable
    .word 0                             // NumberOfSymbols
    .short optional_header_end - optional_header
    .short 0x306                        // executable, no line numbers, 32-bit, no debug

optional_header:
    .short 0x10b                        // PE32
    .byte 2, 20                         // linker version
    .word pe_size_of_code
    .word pe_size_of_initialized_data
    .word 0                             // SizeOfUninitializedData
    .word pe_entry_point                // AddressOfEntryPoint: the EFI stub
    .word pe_text_start                 // BaseOfCode
    .word pe_data_start                 // BaseOfData
    .word 0                             // ImageBase
    .word pe_section_alignment
    .word pe_file_alignment
    .short 0, 0                         // operating-system version
    .short 3, 0                         // image version
    .short 0, 0                         // subsystem version
    .word 0                             // Win32VersionValue
    .word pe_size_of_image
    .word pe_text_start                 // SizeOfHeaders
    .word 0                             // CheckSum
    .short 10                           // IMAGE_SUBSYSTEM_EFI_APPLICATION
    .short 0                            // DllCharacteristics
    .word 0, 0, 0, 0                    // stack and heap reserve and commit
    .word 0                             // LoaderFlags
    .word 6                             // NumberOfRvaAndSizes
    // export, import, resource, exception, certificate and base relocation
    // directories: nothing to bind, nothing to relocate
    .fill 6 * 8, 1, 0
optional_header_end:

    // Section table
    .ascii ".text\0\0\0"
    .word pe_size_of_code               // VirtualSize
    .word pe_text_start                 // VirtualAddress
    .word pe_size_of_code               // SizeOfRawData
    .word pe_text_start                 // PointerToRawData
    .word 0, 0                          // relocations, line numbers
    .short 0, 0
    .word 0x60000020                    // code, execute, read

    // ".data" covers the address table and the EFI stub's data in the file
    // and, in memory, BSS, stack and the decompression heap, so that the
    // firmware allocates (and zeroes) all of them.
    .ascii ".data\0\0\0"
    .word pe_data_virtual_size
    .word pe_data_start
    .word pe_data_raw_size
    .word pe_data_start
    .word 0, 0
    .short 0, 0
    .word 0xc0000040                    // initialised data, read, write

    .word 0xe320f000, 0xe320f000        // fill
