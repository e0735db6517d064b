// Included first by every file that runs before the address table is fixed up:
// declarations, too, get hidden visibility, so that the compiler reaches every
// global relative to the program counter instead of through the address table.
#pragma GCC visibility push(hidden)
