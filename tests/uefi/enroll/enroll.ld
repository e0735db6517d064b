/* The test EFI applications (the key enroller, the event logger), linked at
   0: the PE/COFF header of header.S in the first 4 KiB, then one section with
   code, read-only data (the enroller's key blobs) and data. The link names
   the entry: -e NAME --defsym=enroll_entry_point=NAME (tests/uefi/area.mk). */
OUTPUT_FORMAT("elf32-littlearm")
SECTIONS
{
  . = 0;
  .text : {
    KEEP(*(.enroll.header))
    . = 0x1000;
    enroll_text_start = .;
    *(.text .text.*)
    *(.rodata .rodata.*)
    *(.data .data.*)
    *(.bss .bss.*)
    . = ALIGN(0x200);
    enroll_text_end = .;
  }
  /DISCARD/ : { *(.ARM.exidx*) *(.ARM.extab*) *(.comment) *(.note*) *(.got*) *(.dynamic) }
}
enroll_size_of_code = ABSOLUTE(enroll_text_end - enroll_text_start);
enroll_size_of_image = ABSOLUTE(ALIGN(enroll_text_end, 0x1000));
