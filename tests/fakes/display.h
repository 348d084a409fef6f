// The fake PC's display adapter, with its video BIOS.
#pragma once

#include <array>

#include "tests/fakes/bios_registers.h"
#include "tests/fakes/processor.h"

namespace boot::fake {

struct bios_mode {
  u16 cols, rows;
  u8 attribute_mode = 0, graphics_mode = 0, cursor_low = 0;  // the registers that tell text from graphics
};

struct vesa_mode {
  u16 attributes;
  u16 width, height;
  u8 bits_per_pixel = 4, memory_model = 0, planes = 1;
  bool settable = true;
};

struct display {
  enum class kind { cga, ega, vga };
  kind adapter = kind::vga;

  // Asked for any other number, the BIOS falls back to mode 1.
  std::map<u8, bios_mode> modes = {{1, {40, 25}}, {3, {80, 25}}, {7, {80, 25}}};

  u16 vesa_version = 0;  // 0: no VESA BIOS
  bool wide_palette = false;
  std::map<u16, vesa_mode> vesa_modes;

  u16 mode = 0;  // a VESA mode as it was asked for, flags and all
  u16 cursor = 0, cursor_shape = 0;
  u8 misc_output = 0;
  std::array<u8, 0x19> crtc{};
  std::string teletype;

  void set_mode(u8 number);

  // How many scan lines the CRT controller shows.
  [[nodiscard]] unsigned visible_lines() const;
  [[nodiscard]] u16* cells() const;

  void service(bios_registers& regs);
  u8 read_port(u16 port);
  void write_port(port_write write);

 private:
  void start_text(u16 cols, u16 rows);
  void set_font_height(u8 height);
  void alternate_select(bios_registers& regs);
  bool vesa_service(bios_registers& regs);
  void describe_controller(const bios_registers& regs) const;
  [[nodiscard]] u16 crtc_port() const { return (misc_output & 1) != 0 ? 0x3d4 : 0x3b4; }

  unsigned scan_lines_ = 400;
  std::map<u16, u8> selected_;  // the last index written to each port
};

}  // namespace boot::fake
