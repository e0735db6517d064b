/* Layout of the boot image. Linked at 0 and run wherever it was loaded, so
   file offsets, link addresses and PE relative addresses are the same numbers.

   Both PE alignments are 512 bytes: the headers take the first 512 bytes, the
   start code begins at 0x200 and .data on the next 512-byte boundary after
   .text. (With the 4 KiB section alignment of a page, the headers' fill and
   the boundary of .data would cost up to 7.5 KiB of a file that is meant to
   be small; the PE rules let SectionAlignment be smaller than a page when it
   equals FileAlignment.)

   Order matters to the start code: everything that runs from
   finish_setup_in_place on lies at or above it, so a kernel that ends below
   it may overwrite the headers and the early steps; the cache dispatcher,
   its table, the disable and clean routines, the kernel entry and
   resume_from_efi_stub form one stretch that the EFI re-entry cleans at once. */

OUTPUT_FORMAT("elf32-littlearm")
OUTPUT_ARCH(arm)
ENTRY(image_header)
/* The EFI stub's entry is named only by the PE header: keep it. */
EXTERN(uefi_image_entry)

SECTIONS
{
  . = 0;
  .text : {
    KEEP(*(.image.header))
    . = 0x200;
    text_start = .;
    KEEP(*(.text.raw_boot_start))
    /* Code that runs only before the fix-up: the RAM base check with libfdt
       and the EFI stub. */
    early_code_start = .;
    */early/*(.text .text.*)
    *libfdt-image.a:*(.text .text.*)
    early_code_end = .;
    KEEP(*(.text.recheck_placement))
    KEEP(*(.text.finish_setup_in_place))
    KEEP(*(.text.cache_enable.*))
    KEEP(*(.text.cache_section_map))
    cache_stretch_start = .;
    KEEP(*(.text.cache_dispatch))
    KEEP(*(.text.cache_disable.*))
    KEEP(*(.text.cache_clean))
    KEEP(*(.text.cache_clean.*))
    cache_clean_end = .;
    KEEP(*(.text.kernel_entry))
    KEEP(*(.text.resume_from_efi_stub))
    cache_stretch_end = .;
    KEEP(*(.text.hyp_stub))
    *(.text .text.*)
    /* From raw_boot_start to here: the code that the flat map keeps
       executable. */
    code_end = .;
    . = ALIGN(4);
    KEEP(*(.image.size_table))
    *(.rodata .rodata.*)
    . = ALIGN(4);
    KEEP(*(.image.payload))
  }

  /* .data starts on a 512-byte boundary (SectionAlignment) with the address
     table: the words that the start code's fix-up adjusts by the load offset. */
  . = ALIGN(0x200);
  .data : {
    data_start = .;
    address_table_start = .;
    *(.got)
    address_table_end = .;
    *(.got.plt)
    *(.data .data.*)
    /* The last word of the file, on the 512-byte boundary's last word. */
    . = ALIGN(4);
    . = ALIGN(. + 4, 0x200) - 4;
    KEEP(*(.image.end_marker))
    file_end = .;
  }

  .bss (NOLOAD) : {
    bss_start = .;
    *(.bss .bss.*)
    *(COMMON)
    . = ALIGN(8);
    bss_end = .;
  }
  /* The sizes come from the start code (finish_setup.S), which hands the
     heap's bounds to the unpacking driver. */
  .stack_and_heap (NOLOAD) : {
    . += image_stack_size;
    stack_top = .;
    . += image_heap_size;
    heap_end_link = .;
  }

  /DISCARD/ : {
    *(.ARM.exidx*) *(.ARM.extab*) *(.comment) *(.note*) *(.interp)
    *(.dynamic) *(.dynsym) *(.dynstr) *(.hash) *(.gnu.hash) *(.rel.dyn)
    *(.init_array*) *(.fini_array*) *(.ctors*) *(.dtors*)
  }
}

/* Header and size-table values: absolute numbers, not addresses to relocate. */
image_end_address = ABSOLUTE(file_end);
size_table_offset = ABSOLUTE(size_table);
unpacked_size_word_offset = ABSOLUTE(unpacked_size_word);
image_run_time_extra_size = ABSOLUTE(heap_end_link - file_end);
pe_text_start = ABSOLUTE(text_start);
pe_data_start = ABSOLUTE(data_start);
pe_size_of_code = ABSOLUTE(data_start - text_start);
pe_data_raw_size = ABSOLUTE(file_end - data_start);
pe_data_virtual_size = ABSOLUTE(heap_end_link - data_start);
pe_size_of_initialized_data = ABSOLUTE(heap_end_link - data_start);
pe_section_alignment = 0x200;
pe_file_alignment = 0x200;
pe_size_of_image = ABSOLUTE(ALIGN(heap_end_link, 0x200));
pe_entry_point = ABSOLUTE(uefi_image_entry);
/* The fixed point whose link address gives the load offset. */
finish_setup_link_address = ABSOLUTE(finish_setup_in_place);

ASSERT(text_start == 0x200, "the start code must begin at 0x200")
ASSERT(raw_boot_start == 0x200, "the boot header branches to 0x200")
ASSERT(raw_boot_start < recheck_placement && recheck_placement < move_image_up &&
       move_image_up < finish_setup_in_place, "start code stretches out of order")
ASSERT(early_code_end <= recheck_placement, "early code must lie below the placement test")
ASSERT(finish_setup_in_place <= enable_caches && finish_setup_in_place <= setup_hypervisor_stub &&
       finish_setup_in_place <= run_kernel_unpacker && finish_setup_in_place <= memcpy &&
       finish_setup_in_place <= compressed_image_start,
       "the code that runs after the fix-up must lie above finish_setup_in_place")
ASSERT(cache_stretch_start == dispatch_cache_op && dispatch_cache_op < cpu_cache_op_table &&
       cpu_cache_op_table < disable_caches && disable_caches < clean_caches &&
       clean_caches < kernel_entry_hyp_vectors && kernel_entry_hyp_vectors < start_unpacked_kernel &&
       start_unpacked_kernel < leave_hyp_mmu && leave_hyp_mmu < resume_from_efi_stub &&
       resume_from_efi_stub < cache_stretch_end,
       "the stretch that the EFI re-entry cleans at once is out of order")
/* After the copy the old image still runs the end of move_image_up, then
   clean_caches, the dispatcher, the table and one clean routine: all of it
   must lie below the copy's destination, (kernel end + move_gap) & ~0xff. The
   image moves only when the kernel ends past finish_setup_in_place, which
   lies on a 4-byte boundary at run time, so the destination, a multiple of
   256 above a kernel end of at least finish_setup_in_place + 1, lies at least
   move_gap - 252 bytes above finish_setup_in_place: 0x804 with the gap of
   0x900, reached when finish_setup_in_place runs at 0x...fc and the kernel
   ends 1 to 3 bytes past it. */
move_lowest_destination_offset = ABSOLUTE(move_gap - 252);
ASSERT(cache_clean_end - finish_setup_in_place <= move_lowest_destination_offset,
       "the code that the old image runs after the move's copy reaches the copy's lowest destination")
ASSERT(image_end_marker == file_end - 4 && (file_end & 0x1ff) == 0,
       "the end marker must be the file's last word, the file a multiple of 512 bytes")
ASSERT((hypervisor_stub_vectors & 0x1f) == 0, "HYP vectors need 32-byte alignment")
ASSERT((kernel_entry_hyp_vectors & 0x1f) == 0, "HYP vectors need 32-byte alignment")
