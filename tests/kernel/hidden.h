// Included first by every file of the test kernel and the test loader: they are
// linked at 0 and run wherever they were put, so every global, declarations
// included, is reached relative to the program counter and never through an
// address table that nobody fixes up.
#pragma GCC visibility push(hidden)
