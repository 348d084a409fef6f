// The fake BIOS's services, but for video, and the devices behind the A20 gate.
#include "tests/fakes/bios.h"

#include <algorithm>
#include <cstring>
#include <string_view>
#include <utility>

#include "setup/main.h"

namespace boot::fake {
namespace {

// Plays the BIOS and the A20 hardware for a setup program that runs as host code. The constructor
// resets the machine and fills in the header as a loader would; `run` calls the program and, when
// it leaves by throwing `left_real_mode`, checks which bytes of its segment changed. Meanwhile
// `interrupt` records each call and passes it to a service that edits the registers in place, and
// port accesses arrive through hooks on the shared fake processor. Requests that break the rules
// throw `refused`.
constexpr u32 SEGMENT_START = bios::SEGMENT * 16;
constexpr u32 SEGMENT_SIZE = 0x10000;
constexpr u8 UNTOUCHED = 0xa5;

constexpr u32 FIRST_WINDOW = 0x1000;
constexpr u32 WINDOW_SIZE = 0x100;

// Called from the initialiser list, because `header` is a reference into the low memory that the
// reset prepares. The boot protocol puts the header at offset 0x1f1.
setup_header& header_on_new_machine() {
  reset_machine();
  std::fill_n(&cpu().low_memory[SEGMENT_START], SEGMENT_SIZE, UNTOUCHED);
  return *reinterpret_cast<setup_header*>(&cpu().low_memory[SEGMENT_START + 0x1f1]);
}

}  // namespace

bios::bios(std::string_view cmdline) : header(header_on_new_machine()), memory_(cpu().low_memory.data()) {
  current_ = this;
  header = {.vid_mode = 0x0f04,
            .loadflags = 0x81,
            .setup_move_size = 0x8000,
            .code32_start = 0x100000,
            .heap_end_ptr = 0xe000,
            .cmd_line_ptr = place(0x30008, cmdline)};
  display.set_mode(3);
  // The hooks capture `this`, so the object must outlive any port access made through them.
  cpu().read_port = [this](u16 port) { return read_port(port); };
  cpu().write_port = [this](port_write write) { write_port(write); };
}

u32 bios::place(u32 address, std::string_view text) {
  host::overwrite(cpu().low_memory, address, host::bytes_of(std::string(text) + '\0'));
  return address;
}

boot_params bios::run() {
  const host::bytes before(memory_ + SEGMENT_START, memory_ + SEGMENT_START + SEGMENT_SIZE);
  // Flag 0x80 says that the heap field is valid. The field lies 0x200 below the heap's end, and
  // 0x400 bytes under the stack pointer are kept for the stack: the defaults give the lower of
  // 0xe200 and 0xec00. Without the flag the end is 0, so a change anywhere in the segment is
  // refused.
  const u32 heap_end =
      (header.loadflags & 0x80) != 0 ? std::min(header.heap_end_ptr + 0x200U, stack_pointer - 0x400) : 0;
  try {
    setup::setup_main();
  } catch (const left_real_mode& jump) {
    for (u32 offset = 0; offset < SEGMENT_SIZE; offset++)
      if (memory_[SEGMENT_START + offset] != before[offset] && (offset < PROGRAM_END || offset >= heap_end))
        throw refused("a write outside the heap, at " + host::hex(offset));
    entry = jump.entry;
    // `block` is a linear address. Without the segment's start it is an offset, which `memory_at`
    // can lead through a window to the program's own variable.
    return load<boot_params>(memory_at(SEGMENT, jump.block - SEGMENT_START));
  }
}

unsigned bios::count_calls(u8 interrupt, std::optional<u16> ax) const {
  return std::ranges::count_if(calls, [&](const call& made) {
    return made.interrupt == interrupt && (!ax || made.in.a.word() == *ax);
  });
}

std::string bios::console() const {
  std::string text = display.teletype;
  std::erase(text, '\r');
  return text;
}

u8* bios::memory_at(u16 segment, u16 offset) {
  // Offset 0x1234 is byte 0x34 of window 2. `at` throws for a window that was never given out.
  if (segment == SEGMENT && offset >= FIRST_WINDOW && offset < PROGRAM_END)
    return windows_.at((offset - FIRST_WINDOW) / WINDOW_SIZE) + offset % WINDOW_SIZE;
  const u32 address = segment * 16 + offset;
  return memory_ + (a20.open ? address : address % MIB);
}

u16 bios::offset_of(const void* pointer) {
  // The subtraction is unsigned, so a pointer below the segment becomes a huge offset and one
  // comparison covers both ends.
  if (const u64 offset = address_of(pointer) - address_of(memory_ + SEGMENT_START); offset < SEGMENT_SIZE)
    return offset;
  u8* variable = static_cast<u8*>(const_cast<void*>(pointer));
  // A variable named again keeps its window. The first gets offset 0x1000, the second 0x1100.
  if (std::ranges::count(windows_, variable) == 0) windows_.push_back(variable);
  return FIRST_WINDOW + (std::ranges::find(windows_, variable) - windows_.begin()) * WINDOW_SIZE;
}

void bios::interrupt(u8 number, bios_registers& regs) {
  // The services overwrite `regs`, while the call log and `after_call` need the request as it was
  // made.
  const bios_registers in = regs;
  calls.push_back({number, in});
  switch (number) {
    case 0x10: display.service(regs); break;
    case 0x13: disk_service(regs); break;
    case 0x15: system_service(regs); break;
    case 0x16: keyboard_service(regs); break;
    case 0x1a:
      // The seconds start at 50 and advance on every fourth read, so a program that waits long
      // enough sees them wrap: the 41st read gives 0.
      if (regs.a.high() == 0x02) regs.d.set_bytes((50 + clock_reads++ / 4) % 60, 0);
      break;
    default: throw refused("no such BIOS interrupt: " + host::hex(number));
  }
  if (after_call) after_call(number, in, regs);
}

void bios::system_service(bios_registers& regs) {
  // All of EAX must match, so leftover bits in its upper half make the call unsupported.
  if (regs.a.value == 0xe820) next_map_entry(regs);
  if (regs.a.word() == 0x2401) open_a20(a20_gate::way::bios);
}

// The continuation values are not simply the positions, and the registers that may change do.
void bios::next_map_entry(bios_registers& regs) {
  constexpr u32 SMAP = 0x534d4150, STEP = 0x10001;
  // EBX 0x20002 asks for position 2, and the next value is 0x30003. A caller that keeps only the
  // low 16 bits fails the remainder test below.
  const size_t position = regs.b.value / STEP;
  if (regs.d.value != SMAP || regs.c.value < 20 || regs.b.value % STEP != 0 || position >= memory_map.size())
    return;
  constexpr u32 ENABLED = 1;
  u8 answer[24];
  std::memcpy(answer, &memory_map[position], 20);
  store(&answer[20], ENABLED);
  const u32 bytes = std::min(regs.c.value, e820_bytes);
  std::memcpy(memory_at(regs.es, regs.di.word()), answer, bytes);
  regs.a.value = SMAP;
  regs.c.value = bytes;
  regs.b.value = position + 1 < memory_map.size() ? (position + 1) * STEP : 0;
  // The caller has to load the signature again before each call, since the check above refuses any
  // other EDX.
  regs.d.value = 0;
  regs.set_carry(false);
}

void bios::disk_service(bios_registers& regs) {
  if (!disks.contains(regs.d.low())) return;
  const disk& drive = disks[regs.d.low()];
  const u8 function = regs.a.high();
  if (function == 0x41 && drive.extensions && regs.b.word() == 0x55aa) {
    regs.a.set_bytes(0x30, 0);
    regs.b.set_word(0xaa55);
    regs.c.set_word(0x0007);
    regs.d.value = 0;
  } else if (function == 0x48 && drive.extensions) {
    describe_drive(drive, regs.d.low(), memory_at(regs.ds, regs.si.word()));
  } else if (function == 0x08 && drive.geometry_cx) {
    // Callers zero ES:DI here as a guard against faulty BIOSes, and the fake insists on it.
    if (regs.es != 0 || regs.di.word() != 0) throw refused("a geometry call with ES:DI not 0");
    regs.c.set_word(*drive.geometry_cx);
    regs.d.set_bytes(0xfe, disks.size());
  } else if (function == 0x02 && drive.readable) {
    read_first_sector(drive, regs);
  } else {
    // Leaves the carry flag as the caller set it, so a program notices the failure only if it set
    // carry beforehand.
    return;
  }
  regs.set_carry(false);
}

// As much of the record as the BIOS has and the buffer takes. Its length says how much that was.
void bios::describe_drive(const disk& drive, u8 number, u8* params) {
  const u16 room = load<u16>(params);
  if (room < 26) throw refused("a buffer too short for any drive parameters");
  u8 record[96] = {};
  store<u16>(&record[2], 0x0002);  // the geometry is valid
  store<u32>(&record[4], 16383);
  store<u32>(&record[8], 16);
  store<u32>(&record[12], 63);
  store<u64>(&record[16], 16383 * 16 * 63);
  store<u16>(&record[24], drive.sector_size);
  store<u32>(&record[26], 0xffffffff);
  store<u16>(&record[30], 0xbedd);
  record[32] = 44;
  std::ranges::copy(std::string_view("PCI ATA     "), &record[36]);
  record[73] = number;
  std::fill(&record[74], std::end(record), 0xee);  // what a later revision adds
  // A buffer of 66 bytes and a BIOS with 74 give a record of 66, and the length field says so.
  const u16 bytes = std::min(room, drive.parameter_bytes);
  store<u16>(&record[0], bytes);
  std::memcpy(params, record, bytes);
}

void bios::read_first_sector(const disk& drive, bios_registers& regs) {
  // One sector, at cylinder 0, head 0, sector 1; sectors count from 1.
  if (regs.a.low() != 1 || regs.c.word() != 1 || regs.d.high() != 0) throw refused("not the first sector");
  const u32 size = drive.sector_size != 0 ? drive.sector_size : 512;
  // A buffer aligned to a power-of-two sector size cannot straddle a 64 KiB boundary.
  if ((regs.es * 16 + regs.b.word()) % size != 0) throw refused("a sector that may cross a DMA boundary");
  // At least 512 bytes, so that the magic at 0x1fe fits even when the drive's sectors are smaller.
  // Only `size` bytes are copied out.
  host::bytes sector(std::max(size, 512U), 0xee);
  store(&sector[0x1b8], drive.signature);
  store(&sector[0x1fe], drive.magic);
  std::memcpy(memory_at(regs.es, regs.b.word()), sector.data(), size);
}

// The user types once the program has looked in vain, or waits inside the BIOS.
void bios::keyboard_service(bios_registers& regs) {
  const auto type_one_key = [&] {
    if (!typed_ahead.empty() || keys.empty()) return;
    typed_ahead = keys.front();
    keys.erase(0, 1);
  };
  switch (regs.a.high()) {
    case 0x00:
      type_one_key();
      // A real BIOS would wait here for good; throwing ends the test and shows what the program
      // had printed.
      if (typed_ahead.empty()) throw refused("waiting for a key that never comes:\n" + console());
      regs.a.set_bytes(0x1c, typed_ahead.front());
      typed_ahead.erase(0, 1);
      break;
    case 0x01:
      // The flag is set before the key arrives, so the first look finds nothing and the next one
      // finds the key.
      regs.set_zero(typed_ahead.empty());
      type_one_key();
      break;
    case 0x02: regs.a.set_bytes(0x55, 0x20); break;
    default: break;
  }
}

u8 bios::read_port(u16 port) {
  using enum a20_gate::controller_state;
  switch (port) {
    case 0x60:
      // Reading takes one waiting byte. The last one opens the gate, if this machine's gate opens
      // that way.
      if (a20.waiting_bytes != 0 && --a20.waiting_bytes == 0) open_a20(a20_gate::way::drained_controller);
      return 0xff;
    case 0x64:
      a20.status_reads++;
      if (a20.controller == absent) return 0xff;
      // Bit 0 says that a byte waits to be read, bit 1 that the controller has not yet taken the
      // last write. A stuck controller never clears bit 1.
      return 0x14 | (a20.controller == stuck ? 0x02 : 0) | (a20.waiting_bytes != 0 ? 0x01 : 0);
    case 0x92: return 0xc1;  // bit 0 reads as set after a reset through it
    default: return display.read_port(port);
  }
}

void bios::write_port(port_write write) {
  switch (write.port) {
    case 0x60:
      // Command 0xd1 sends the next data byte to the controller's output port. The exchange uses
      // the command up, so a second byte needs a new one.
      if (std::exchange(controller_command_, 0) != 0xd1) throw refused("a byte for the keyboard itself");
      if ((write.value & 0x01) == 0) throw refused("a reset through the keyboard controller");
      if ((write.value & 0x02) != 0) open_a20(a20_gate::way::controller);
      break;
    case 0x64: controller_command_ = write.value; break;
    case 0x92:
      // This port reads with bit 0 set, so a program that writes the value back without clearing
      // that bit ends here.
      if ((write.value & 0x01) != 0) throw refused("a reset through the fast gate");
      if ((write.value & 0x02) != 0) open_a20(a20_gate::way::fast_gate);
      break;
    default: display.write_port(write);
  }
}

}  // namespace boot::fake
