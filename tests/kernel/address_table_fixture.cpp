// A program that the address-table check must refuse: built with -fpic but
// without the hidden-visibility header, its global is read through a .got
// entry.
int fixture_value = 1;

extern "C" int kernel_entry() { return fixture_value; }
