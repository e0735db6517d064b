# String helpers and the stack-protector pair of libfdt.
# The string helpers need no address-table fix-up (no globals, no calls out),
# so they serve early code too. The stack-protector pair is called by libfdt
# before the fix-up, so it is built as early code.
IMAGE_LATE_SOURCES += lib/string.cpp
IMAGE_EARLY_SOURCES += lib/stack_protector.cpp

# Keep GCC from turning the copy and fill loops back into calls to memcpy or
# memset, which here would be calls to themselves.
%/lib/string.cpp.o: CXXFLAGS_ARM += -fno-tree-loop-distribute-patterns
