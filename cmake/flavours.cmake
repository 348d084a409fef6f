# The ways in which sources are compiled. A target picks one by linking to its `flavour_` library.

add_library(flavour_common INTERFACE)
target_include_directories(flavour_common INTERFACE
  ${PROJECT_SOURCE_DIR}/include ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}/generated)
target_compile_options(flavour_common INTERFACE
  -g -ffile-prefix-map=${PROJECT_SOURCE_DIR}=. -ffile-prefix-map=${PROJECT_BINARY_DIR}=build
  $<$<COMPILE_LANGUAGE:CXX>:-Wall -Wextra -Wshadow -Werror -Wno-missing-field-initializers>)

# Programs for the build machine, and the tests' view of everything.
add_library(flavour_tool INTERFACE)
target_link_libraries(flavour_tool INTERFACE flavour_common)
target_compile_options(flavour_tool INTERFACE -O2)

set(SANITIZERS -fsanitize=address,undefined -fno-sanitize-recover=all)
add_library(flavour_sanitized INTERFACE)
target_link_libraries(flavour_sanitized INTERFACE flavour_common)
target_compile_options(flavour_sanitized INTERFACE -O1 -fno-strict-aliasing ${SANITIZERS})
target_link_options(flavour_sanitized INTERFACE ${SANITIZERS})
if(FUZZING)
  target_compile_options(flavour_sanitized INTERFACE -fsanitize=fuzzer-no-link)
endif()

# Code that runs on the bare machine: no library, no vector registers, and address 0 is ordinary memory.
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=include
                OUTPUT_VARIABLE COMPILER_HEADERS OUTPUT_STRIP_TRAILING_WHITESPACE)
add_library(flavour_bare INTERFACE)
target_link_libraries(flavour_bare INTERFACE flavour_common)
target_compile_options(flavour_bare INTERFACE
  -Os -ffreestanding -nostdinc -isystem${COMPILER_HEADERS} -mgeneral-regs-only -fcf-protection=none
  -fno-stack-protector -fno-asynchronous-unwind-tables -fno-strict-aliasing -fno-delete-null-pointer-checks
  -ffunction-sections -fdata-sections -Wa,--noexecstack
  $<$<COMPILE_LANGUAGE:CXX>:-fno-exceptions -fno-rtti -fno-threadsafe-statics>
  $<$<COMPILE_LANGUAGE:C,CXX>:-fstack-usage -fcallgraph-info=su>)  # for scripts/stack.py; the code is the same

# Exceptions and firmware interrupts use the interrupted stack, so 64-bit code has no red zone.
add_library(flavour_long_mode INTERFACE)
target_link_libraries(flavour_long_mode INTERFACE flavour_bare)
target_compile_options(flavour_long_mode INTERFACE
  -m64 -mno-red-zone -fPIE -include${PROJECT_SOURCE_DIR}/include/arch/hidden.h)

add_library(flavour_kernel INTERFACE)
target_link_libraries(flavour_kernel INTERFACE flavour_bare)
target_compile_options(flavour_kernel INTERFACE -m64 -mno-red-zone -mcmodel=kernel -fno-pie)

add_library(flavour_32_bit INTERFACE)
target_link_libraries(flavour_32_bit INTERFACE flavour_bare)
target_compile_options(flavour_32_bit INTERFACE -m32 -march=i686 -fno-pie)

# The setup program may have only 1 KiB of stack, and shares that with the BIOS.
add_library(flavour_real_mode INTERFACE)
target_link_libraries(flavour_real_mode INTERFACE flavour_bare)
target_compile_options(flavour_real_mode INTERFACE
  -m16 -march=i386 -fno-pie -mregparm=3 -mpreferred-stack-boundary=2 -malign-data=abi -fomit-frame-pointer
  -Wframe-larger-than=256)

# The protected-mode part, once for the image and once for the host tests.
add_library(protected_mode STATIC)
target_link_libraries(protected_mode PRIVATE flavour_long_mode)
set_target_properties(protected_mode PROPERTIES ARCHIVE_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/image/parts)

add_library(protected_mode_on_host STATIC)
target_link_libraries(protected_mode_on_host PUBLIC flavour_sanitized)
target_compile_options(protected_mode_on_host PRIVATE -Wa,--noexecstack)

# protected_mode_sources(file... [IMAGE_ONLY file...])
function(protected_mode_sources)
  cmake_parse_arguments(PARSE_ARGV 0 arg "" "" IMAGE_ONLY)
  target_sources(protected_mode PRIVATE ${arg_UNPARSED_ARGUMENTS} ${arg_IMAGE_ONLY})
  target_sources(protected_mode_on_host PRIVATE ${arg_UNPARSED_ARGUMENTS})
endfunction()

# bare_program(name FLAVOUR flavour SCRIPT file SOURCES file... [LINK option...]) links name.elf.
function(bare_program name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "FLAVOUR;SCRIPT" "SOURCES;LINK")
  cmake_path(ABSOLUTE_PATH arg_SCRIPT)
  add_executable(${name} ${arg_SOURCES})
  target_link_libraries(${name} PRIVATE ${arg_FLAVOUR})
  target_link_options(${name} PRIVATE -nostdlib -static -T${arg_SCRIPT} ${arg_LINK}
    LINKER:--gc-sections,--build-id=none,--no-warn-rwx-segments,--fatal-warnings)
  set_target_properties(${name} PROPERTIES SUFFIX .elf LINK_DEPENDS ${arg_SCRIPT})
endfunction()

# What every bare program is built with. The linker drops what one does not use.
set(RUNTIME_SOURCES arguments.cpp cmdline.cpp cpu_probe.cpp ctype.cpp number.cpp room.cpp string.cpp uart.cpp)
list(TRANSFORM RUNTIME_SOURCES PREPEND ${PROJECT_SOURCE_DIR}/unpacker/runtime/)
set(BARE_PROGRAM_SOURCES
  ${RUNTIME_SOURCES} ${PROJECT_SOURCE_DIR}/unpacker/runtime/builtins.cpp ${PROJECT_SOURCE_DIR}/arch/cpu.cpp)
