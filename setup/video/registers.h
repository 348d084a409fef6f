// The registers of an EGA or VGA adapter.
#pragma once

#include "types.h"

namespace boot::setup {

constexpr u16 ATTRIBUTE_PORT = 0x3c0;
constexpr u16 MISC_OUTPUT_WRITE_PORT = 0x3c2;
constexpr u16 MISC_OUTPUT_READ_PORT = 0x3cc;
constexpr u16 GRAPHICS_PORT = 0x3ce;

constexpr u8 MISC_COLOUR_PORTS = 0x01;

constexpr u8 CRTC_VERTICAL_TOTAL = 0x06;
constexpr u8 CRTC_OVERFLOW = 0x07;  // bits 8 and 9 of the other vertical registers
constexpr u8 CRTC_CURSOR_LOW = 0x0f;
constexpr u8 CRTC_RETRACE_START = 0x10;
constexpr u8 CRTC_RETRACE_END = 0x11;
constexpr u8 CRTC_DISPLAY_END = 0x12;
constexpr u8 CRTC_BLANKING_START = 0x15;
constexpr u8 CRTC_BLANKING_END = 0x16;

constexpr u8 CRTC_WRITE_PROTECT = 0x80;  // in CRTC_RETRACE_END; it guards registers 0 to 7
constexpr u8 OVERFLOW_DISPLAY_END_8 = 0x02;
constexpr u8 OVERFLOW_DISPLAY_END_9 = 0x40;

// The CRT controller's index port, which is not the same in colour and monochrome modes.
u16 crtc_port();

// `port` takes the index, and the next port the value.
u8 read_indexed(u16 port, u8 index);
void write_indexed(u8 value, u16 port, u8 index);

}  // namespace boot::setup
