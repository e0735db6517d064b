# String helpers. They need no address-table fix-up (no globals, no calls
# out), so they serve early code too.
IMAGE_LATE_SOURCES += lib/string.cpp

# Keep GCC from turning the copy and fill loops back into calls to memcpy or
# memset, which here would be calls to themselves.
%/lib/string.cpp.o: CXXFLAGS_ARM += -fno-tree-loop-distribute-patterns
