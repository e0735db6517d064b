/* The test kernel, linked at 0 and run wherever the boot image unpacks it.
 * The tail holds the words that pack_kernel.py patches in (digest and total
 * size), the writable data and the stack, all inside the file so that the
 * kernel uses no memory beyond its unpacked bytes; the generated padding is
 * appended after kernel_linked_end. */
ENTRY(kernel_entry)

SECTIONS
{
	. = 0;
	kernel_start = .;
	.text : {
		KEEP(*(.text.entry))
		*(.text .text.*)
	}
	.rodata : { *(.rodata .rodata.*) }
	.got : { *(.got.plt) *(.got) }
	. = ALIGN(16);
	.tail : {
		kernel_digest = .;
		LONG(0)
		kernel_total_size = .;
		LONG(0)
		*(.data .data.*)
		*(.bss .bss.*) *(COMMON)
		. = ALIGN(16);
		. += 0x2000;
		kernel_stack_top = .;
	}
	kernel_linked_end = .;

	/DISCARD/ : { *(.ARM.exidx*) *(.ARM.extab*) *(.comment) *(.note*) *(.interp) *(.dynamic) }
}
