/* The event logger, laid out as the key enroller: it takes the enroller's
   PE/COFF header (tests/uefi/enroll/header.S), whose symbols this script
   defines, then one section with code and data. */
OUTPUT_FORMAT("elf32-littlearm")
ENTRY(log_event)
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
enroll_entry_point = ABSOLUTE(log_event);
