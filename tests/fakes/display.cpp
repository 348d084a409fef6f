// The fake PC's display adapter.
#include "tests/fakes/display.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "tests/fakes/bios.h"

namespace boot::fake {
namespace {

// Hands out the caller's ES:DI buffer with its first 256 bytes cleared. The "VBE2" request has to
// be looked for before the memset, which would wipe it.
u8* answer_buffer(const bios_registers& regs) {
  u8* buffer = bios::current().memory_at(regs.es, regs.di.word());
  if (load<u32>(buffer) == fourcc("VBE2")) throw refused("this buffer is not large enough for the long form");
  std::memset(buffer, 0, 256);
  return buffer;
}

void describe_mode(const vesa_mode& mode, u8* info) {
  store<u16>(info + 0, mode.attributes);
  // Bytes per scan line: 1024 pixels of 32 bits give 4096.
  store<u16>(info + 16, mode.width * mode.bits_per_pixel / 8);
  store<u16>(info + 18, mode.width);
  store<u16>(info + 20, mode.height);
  info[24] = mode.planes;
  info[25] = mode.bits_per_pixel;
  info[27] = mode.memory_model;
  info[29] = 3;
  // Pairs of mask size and bit position for red, green, blue and the reserved bits. All eight
  // values differ, so a reader that mixes up two of them gets a different layout.
  const u8 colours[] = {5, 10, 4, 6, 3, 2, 1, 15};
  std::ranges::copy(colours, info + 31);
  store<u32>(info + 40, 0xe0000000);
}

}  // namespace

void display::set_mode(u8 number) {
  // The mode must be stored before start_text(), which picks the register ports and the text
  // memory by it.
  mode = modes.contains(number) ? number : 1;
  start_text(modes[mode].cols, modes[mode].rows);
  // start_text() clears all CRTC registers, so this one can only be set afterwards.
  crtc[0x0f] = modes[mode].cursor_low;
}

void display::start_text(u16 cols, u16 rows) {
  // Bit 0 selects the CRTC ports in crtc_port(): 0x66 leaves them at 0x3b4, 0x67 moves them to
  // 0x3d4.
  misc_output = mode == 7 ? 0x66 : 0x67;
  cursor = 0;
  cursor_shape = 0x0d0e;
  std::fill_n(cells(), 0x4000, 0x0f20);
  // A VGA keeps the line count last chosen through alternate_select(), which so takes effect at
  // the next mode set.
  if (adapter != kind::vga) scan_lines_ = 350;
  crtc = {};
  crtc[0x07] = 0x1f;
  // Bit 7 write-protects registers 0 to 7 until a program clears it; write_port() honours that.
  crtc[0x11] = 0x8e;
  crtc[0x12] = scan_lines_ - 1;
  store<u16>(&cpu().low_memory[0x44a], cols);
  // The character height follows from lines and rows: 400 / 25 gives 16.
  store<u16>(&cpu().low_memory[0x485], scan_lines_ / rows);
  cpu().low_memory[0x484] = adapter != kind::cga ? rows - 1 : 0;
}

void display::set_font_height(u8 height) {
  if (adapter == kind::cga) throw refused("a CGA has one font");
  store<u16>(&cpu().low_memory[0x485], height);
  // The BIOS data area holds the last row's number, not the count: 400 lines of an 8-line font
  // store 49.
  cpu().low_memory[0x484] = scan_lines_ / height - 1;
}

unsigned display::visible_lines() const {
  // The low eight bits come from register 0x12, bits 8 and 9 from bits 1 and 6 of register 7.
  // After a 400-line mode set, 0x8f and 0x1f give 143 + 256 + 1 = 400.
  return (crtc[0x12] | (crtc[0x07] >> 1 & 1) << 8 | (crtc[0x07] >> 6 & 1) << 9) + 1;
}

u16* display::cells() const {
  return reinterpret_cast<u16*>(&cpu().low_memory[mode == 7 ? 0xb0000 : 0xb8000]);
}

void display::service(bios_registers& regs) {
  switch (regs.a.high()) {
    case 0x00: set_mode(regs.a.low()); break;
    case 0x01: cursor_shape = regs.c.word(); break;
    case 0x02: cursor = regs.d.word(); break;
    case 0x03:
      regs.c.set_word(cursor_shape);
      regs.d.set_word(cursor);
      break;
    case 0x0e:
      if (regs.b.word() != 0x0007) throw refused("teletype output that may not be seen");
      teletype += static_cast<char>(regs.a.low());
      break;
    // The mode comes back with bit 7 set, so mode 3 reads as 0x83 and a caller has to mask that
    // bit.
    case 0x0f: regs.a.set_bytes(cpu().low_memory[0x44a], mode | 0x80); break;
    case 0x11: set_font_height(std::map<u8, u8>{{0x11, 14}, {0x12, 8}}.at(regs.a.low())); break;
    case 0x12: alternate_select(regs); break;
    case 0x1a:
      if (adapter == kind::vga) regs.a.set_bytes(0, 0x1a);
      break;
    case 0x4f:
      // Without a VESA BIOS, AX stays as the caller left it. Otherwise AL = 0x4f says that the
      // function exists, and AH = 1 that it failed.
      if (vesa_version != 0) regs.a.set_word(vesa_service(regs) ? 0x004f : 0x014f);
      break;
    default: throw refused("no such video service: " + host::hex(regs.a.word()));
  }
}

void display::alternate_select(bios_registers& regs) {
  if (regs.b.low() == 0x30 && adapter == kind::vga) scan_lines_ = std::array{200, 350, 400}.at(regs.a.low());
  if (regs.b.low() == 0x10 && adapter != kind::cga) regs.b.set_word(0x0003);
}

bool display::vesa_service(bios_registers& regs) {
  switch (regs.a.low()) {
    case 0x00: describe_controller(regs); return true;
    case 0x01:
      if (!vesa_modes.contains(regs.c.word())) return false;
      describe_mode(vesa_modes[regs.c.word()], answer_buffer(regs));
      return true;
    case 0x02: {
      // The two top bits are flags of the request and not part of the mode number, so they are cut
      // off for the lookup.
      const vesa_mode& chosen = vesa_modes.at(regs.b.word() & 0x3fff);
      if (!chosen.settable) return false;
      mode = regs.b.word();
      // Attribute bit 4 marks a graphics mode. For a text mode, width and height count characters
      // and serve as columns and rows.
      if ((chosen.attributes & 0x10) == 0) start_text(chosen.width, chosen.height);
      return true;
    }
    case 0x08: return wide_palette && regs.b.word() == 0x0800;
    case 0x0a:
      regs.es = 0xc000;
      regs.di.set_word(0x4321);
      return vesa_version >= 0x0200;
    default: return false;
  }
}

// The list of modes lies in the caller's own buffer, as it may.
void display::describe_controller(const bios_registers& regs) const {
  constexpr u16 LIST_OFFSET = 34;
  u8* info = answer_buffer(regs);
  store<u32>(info, fourcc("VESA"));
  store<u16>(info + 4, vesa_version);
  store<u32>(info + 10, wide_palette ? 1 : 0);
  store<u16>(info + 14, regs.di.word() + LIST_OFFSET);
  store<u16>(info + 16, regs.es);
  store<u16>(info + 18, 256);
  u8* next = info + LIST_OFFSET;
  // The map yields the mode numbers in ascending order; 0xffff ends the list.
  for (const auto& each : vesa_modes) store<u16>(std::exchange(next, next + 2), each.first);
  store<u16>(next, 0xffff);
}

u8 display::read_port(u16 port) {
  if (port == 0x3cc) return misc_output;
  if (port == crtc_port() + 1) return crtc.at(selected_[crtc_port()]);
  if (port == 0x3c1 && selected_[0x3c0] == 0x10) return modes.at(mode).attribute_mode;
  if (port == 0x3cf && selected_[0x3ce] == 0x06) return modes.at(mode).graphics_mode;
  return 0xff;
}

// A byte chooses a register, and a word with a high byte sets it as well.
void display::write_port(port_write write) {
  if (write.port < 0x3b0 || write.port > 0x3df) return;
  if (write.port == 0x3c2) misc_output = write.value;
  const u8 index = selected_[write.port] = write.value;
  const bool write_protected = index <= 7 && (crtc[0x11] & 0x80) != 0;
  // The lock is judged before this write, so clearing bit 7 of register 0x11 unlocks registers 0
  // to 7 from the next write on.
  if (write.port == crtc_port() && write.value > 0xff && !write_protected) crtc.at(index) = write.value >> 8;
}

}  // namespace boot::fake
