# zlib for the host and for the image.

# On the host the unpacker's calls go to the distribution's library.
find_package(ZLIB REQUIRED)
target_compile_definitions(protected_mode_on_host PRIVATE ZLIB_CONST)
target_link_libraries(protected_mode_on_host PUBLIC ZLIB::ZLIB)
if(FUZZING)
  return()
endif()

# The image gets the inflater compiled from its unmodified source with the image's flags. The distribution's
# library will not do there: it uses vector registers, the stack protector and the red zone.
if(ZLIB_SOURCE)
  cmake_path(ABSOLUTE_PATH ZLIB_SOURCE BASE_DIRECTORY ${PROJECT_SOURCE_DIR} OUTPUT_VARIABLE zlib)
else()
  set(zlib ${PROJECT_BINARY_DIR}/zlib/source)
  if(NOT EXISTS ${zlib})
    execute_process(COMMAND ${PROJECT_SOURCE_DIR}/scripts/fetch-zlib.sh ${PROJECT_BINARY_DIR}/zlib)
  endif()
endif()
if(NOT EXISTS ${zlib}/inflate.c)
  message(FATAL_ERROR "There is no zlib source in ${zlib}. Name a source tree with ZLIB_SOURCE=.")
endif()

set(inflater ${zlib}/adler32.c ${zlib}/inffast.c ${zlib}/inflate.c ${zlib}/inftrees.c)
target_sources(protected_mode PRIVATE ${inflater})
target_include_directories(protected_mode SYSTEM PRIVATE ${zlib})
target_compile_definitions(protected_mode PRIVATE Z_SOLO NO_GZIP ZLIB_CONST)

# Nearly all of a boot's instructions are spent in this one loop. These options ran the fewest in `make bench`.
set_source_files_properties(${zlib}/inffast.c PROPERTIES
  COMPILE_OPTIONS "-O2;-funroll-loops;-fno-align-loops;-fno-align-jumps;-fno-align-labels")
