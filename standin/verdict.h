// How whoever started the stand-in kernel finds its report and learns its verdict.
#pragma once

#include "types.h"

namespace standin {

constexpr char REPORT_TITLE[] = "stand-in kernel ";
constexpr char VERDICT_PREFIX[] = "the boot was ";

// QEMU's isa-debug-exit device turns a value written to it into the exit status 2 * value + 1.
constexpr boot::u16 EXIT_PORT = 0xf4;
constexpr boot::u8 EXIT_BOOT_RIGHT = 0x10;
constexpr boot::u8 EXIT_BOOT_WRONG = 0x11;

}  // namespace standin
