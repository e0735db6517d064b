/* The test loader, linked at 0 and run wherever QEMU put it. */
ENTRY(loader_entry)

SECTIONS
{
	. = 0;
	.text : {
		KEEP(*(.text.entry))
		*(.text .text.*)
	}
	.rodata : { *(.rodata .rodata.*) }
	.got : { *(.got.plt) *(.got) }
	. = ALIGN(16);
	.tail : {
		LONG(0)
		*(.data .data.*)
		*(.bss .bss.*) *(COMMON)
		. = ALIGN(16);
		. += 0x2000;
		loader_stack_top = .;
	}

	/DISCARD/ : { *(.ARM.exidx*) *(.ARM.extab*) *(.comment) *(.note*) *(.interp) *(.dynamic) }
}
