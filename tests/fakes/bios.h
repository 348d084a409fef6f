// A fresh fake PC: its BIOS, the devices that the setup program touches, and that program as a loader would
// leave it. A test sets the members, calls `run` and reads them again.
#pragma once

#include <optional>

#include "arch/real_mode.h"
#include "bootparam.h"
#include "tests/fakes/display.h"
#include "tests/fakes/image.h"

namespace boot::fake {

struct disk {
  bool extensions = true;
  u16 parameter_bytes = 74;  // 26 before EDD 2.0, 30 before 3.0, at most 96
  u16 sector_size = 512;
  bool readable = true;
  u32 signature = 0;
  u16 magic = 0xaa55;
  std::optional<u16> geometry_cx = 0xffff;
};

struct a20_gate {
  enum class way { none, bios, drained_controller, controller, fast_gate };
  enum class controller_state { working, absent, stuck };

  bool open = true;
  way opened_by = way::none;  // the others do nothing
  controller_state controller = controller_state::working;
  unsigned waiting_bytes = 0;
  unsigned status_reads = 0;
};

// Thrown by `protected_mode_jump`.
struct left_real_mode {
  u32 entry;
  u32 block;
};

class bios {
 public:
  static constexpr u16 SEGMENT = 0x1234;  // on no round address, so that an offset's alignment says nothing
  static constexpr u32 PROGRAM_END = 0x5a40;

  // Resets the machine. The loader gives a large heap and asks to keep the video mode.
  explicit bios(std::string_view cmdline = "quiet");
  bios(const bios&) = delete;
  bios& operator=(const bios&) = delete;

  static bios& current() { return *current_; }

  // Runs the setup program and returns the block that it hands over; throws `halted` if it does not.
  // Refuses writes to the setup segment outside the heap that the loader allowed.
  boot_params run();

  // Places text in the first MiB and returns its address.
  static u32 place(u32 address, std::string_view text);

  // The loader.
  setup_header& header;
  u32 stack_pointer = 0xf000;
  void limit_heap(u32 size) { header.heap_end_ptr = PROGRAM_END + size - 0x200; }

  // The machine. A service that it does not have returns with every register as it was.
  std::vector<boot_e820_entry> memory_map;
  unsigned e820_bytes = 20;  // written of each entry, at most as many as asked for; 24 adds the attributes
  std::map<u8, disk> disks;
  a20_gate a20;
  struct display display;

  // Keys that wait from the start, and keys that arrive one by one while the program waits for them.
  std::string typed_ahead, keys;
  unsigned clock_reads = 0;  // four to the second

  // Sees every answer, and may change it.
  std::function<void(u8 interrupt, const bios_registers& in, bios_registers& out)> after_call;

  // What the program has done.
  struct call {
    u8 interrupt;
    bios_registers in;
  };
  std::vector<call> calls;
  [[nodiscard]] unsigned count_calls(u8 interrupt, std::optional<u16> ax = {}) const;
  [[nodiscard]] std::string console() const;  // without the carriage returns
  bool interrupts_enabled = true;
  std::vector<u32> far_calls;
  std::optional<arch::table_pointer> gdt, idt;
  u32 entry = 0;

  // For the seam and the services.
  void interrupt(u8 number, bios_registers& regs);
  u8* memory_at(u16 segment, u16 offset);
  u16 offset_of(const void* pointer);

 private:
  void system_service(bios_registers& regs);
  void next_map_entry(bios_registers& regs);
  void disk_service(bios_registers& regs);
  static void describe_drive(const disk& drive, u8 number, u8* params);
  void read_first_sector(const disk& drive, bios_registers& regs);
  void keyboard_service(bios_registers& regs);
  u8 read_port(u16 port);
  void write_port(port_write write);
  void open_a20(a20_gate::way way) { a20.open |= a20.opened_by == way; }

  static inline bios* current_;
  u8* memory_;

  // The program's variables are host memory. Each that it names to the BIOS gets a window in the segment.
  std::vector<u8*> windows_;
  u8 controller_command_ = 0;
};

}  // namespace boot::fake
