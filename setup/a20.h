// The A20 gate. While it is shut, every odd MiB of the address space mirrors the even one below.
#pragma once

namespace boot::setup {

// About a microsecond, for devices that cannot take one access straight after another.
void io_delay();

// Tries every known way, over and over. Returns 0 once the gate is open, or -1.
[[nodiscard]] int a20_enable();

}  // namespace boot::setup
