# libfdt for the host tests, compiled from the source that the image builds it
# from (mk/install-deps.sh fetches it) with the tests' sanitizers, so that a
# read of a tree past its buffer shows inside libfdt too. Not the alignment
# check: libfdt accesses a tree's fields byte by byte, through member
# addresses of structures at whatever offset the tree names (mk/fuzz.mk).
if(NOT TARGET libfdt_from_source)
  set(LIBFDT_SOURCE ${CMAKE_SOURCE_DIR}/build/deps/libfdt-source CACHE PATH "libfdt's source folder")
  if(NOT EXISTS ${LIBFDT_SOURCE}/fdt_ro.c)
    message(FATAL_ERROR "LIBFDT_SOURCE: no libfdt source in \"${LIBFDT_SOURCE}\" (mk/install-deps.sh fetches it)")
  endif()
  add_library(libfdt_from_source STATIC
    ${LIBFDT_SOURCE}/fdt.c ${LIBFDT_SOURCE}/fdt_ro.c ${LIBFDT_SOURCE}/fdt_rw.c
    ${LIBFDT_SOURCE}/fdt_sw.c ${LIBFDT_SOURCE}/fdt_wip.c ${LIBFDT_SOURCE}/fdt_empty_tree.c
    ${LIBFDT_SOURCE}/fdt_strerror.c)
  target_include_directories(libfdt_from_source SYSTEM PUBLIC ${LIBFDT_SOURCE})
  target_compile_options(libfdt_from_source PRIVATE -fsanitize=address,undefined
    -fno-sanitize=alignment -fno-sanitize-recover=all)
  target_link_options(libfdt_from_source INTERFACE -fsanitize=address,undefined)
endif()
