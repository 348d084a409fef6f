// The calls and records of the VESA BIOS extensions.
#pragma once

#include "types.h"

namespace boot::setup {

constexpr u16 VESA_GET_CONTROLLER_INFO = 0x4f00;
constexpr u16 VESA_GET_MODE_INFO = 0x4f01;
constexpr u16 VESA_SET_MODE = 0x4f02;
constexpr u16 VESA_SET_PALETTE_WIDTH = 0x4f08;
constexpr u16 VESA_GET_PROTECTED_MODE_INTERFACE = 0x4f0a;
constexpr u16 VESA_SUCCESS = 0x004f;

constexpr u16 VESA_MODE_NUMBERS = 0x200;
constexpr u16 VESA_USE_LINEAR_FRAMEBUFFER = bit(14);
constexpr u16 VESA_END_OF_LIST = 0xffff;

constexpr u32 VESA_PALETTE_CAN_WIDEN = bit(0);

// A caller that puts no signature of its own into this gets the short form.
struct [[gnu::packed]] vesa_controller_info {
  u32 signature;
  u16 version;
  u32 oem_name;
  u32 capabilities;
  u16 mode_list_offset;
  u16 mode_list_segment;
  u16 total_memory;  // in units of 64 KiB
  u8 reserved[236];
};
static_assert(sizeof(vesa_controller_info) == 256);

constexpr u16 VESA_MODE_SUPPORTED = bit(0);
constexpr u16 VESA_MODE_TELETYPE = bit(2);
constexpr u16 VESA_MODE_COLOUR = bit(3);
constexpr u16 VESA_MODE_GRAPHICS = bit(4);
constexpr u16 VESA_MODE_LINEAR = bit(7);

constexpr u8 VESA_MODEL_PACKED_PIXEL = 4;
constexpr u8 VESA_MODEL_DIRECT_COLOUR = 6;

struct [[gnu::packed]] vesa_mode_info {
  u16 attributes;
  u8 windows[14];
  u16 bytes_per_line;
  u16 width;
  u16 height;
  u8 character_size[2];
  u8 planes;
  u8 bits_per_pixel;
  u8 banks;
  u8 memory_model;
  u8 bank_size;
  u8 image_pages;
  u8 reserved1;
  u8 colour_fields[8];  // the size and the position of red, green, blue and the rest
  u8 direct_colour_flags;
  u32 physical_base;
  u8 reserved2[212];
};
static_assert(sizeof(vesa_mode_info) == 256);
static_assert(offsetof(vesa_mode_info, colour_fields) == 31);

}  // namespace boot::setup
