/* Added to the default link of the cache-routine test: gathers the boot core's
   cache routines into one page-aligned stretch that the test can patch. */
SECTIONS
{
  .cache_routines : ALIGN(4096) {
    cache_routines_start = .;
    *(.text.cache_*)
    *(.text.kernel_entry)
    . = ALIGN(4096);
    cache_routines_end = .;
  }
}
INSERT AFTER .text;
