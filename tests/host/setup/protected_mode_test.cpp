// The A20 gate and the last steps in real mode.
#include "setup/protected_mode.h"

#include <gmock/gmock.h>

#include "setup/console.h"
#include "tests/fakes/bios.h"

namespace boot {
namespace {

using fake::bios;
using fake::cpu;
using writes = std::vector<fake::port_write>;
using way = fake::a20_gate::way;
using enum fake::a20_gate::controller_state;

constexpr u16 DELAY_PORT = 0x80;
const writes NMI_OFF = {{0x70, 0x80}};
const writes QUIETENING = {{0xf0, 0}, {0xf1, 0}, {0xa1, 0xff}, {0x21, 0xfb}};

writes operator+(writes first, const writes& second) {
  first.insert(first.end(), second.begin(), second.end());
  return first;
}

// Delays are themselves writes to a port, so they are taken out here to leave the writes that
// matter in their order. The tests count the delays separately.
writes writes_without_delays() {
  writes made = cpu().port_writes;
  std::erase_if(made, [](fake::port_write write) { return write.port == DELAY_PORT; });
  return made;
}

TEST(A20, TheWaysAreTriedInOrderUntilOneOpensTheGate) {
  // The controller is told to write its output port, then given the value, and a null command
  // follows. The fast gate's value has bit 1 set, which opens the gate, and bit 0 clear, since
  // that bit would reset the machine.
  const writes controller = {{0x64, 0xd1}, {0x60, 0xdf}, {0x64, 0xff}};
  const writes fast_gate = {{0x92, 0xc2}};
  // A short test takes 32 delays, a long one 0x200000, and the test that succeeds 2 (the word above 1 MiB
  // makes the first probe fail); the controller takes one before each read.
  const struct {
    fake::a20_gate gate;
    unsigned bios_calls, status_reads;
    writes written;
    // Each sum follows the order of attempts. In the fourth row the first test fails (32), the
    // test after the BIOS call fails (32), one read finds the controller drained (1), another test
    // fails (32), four reads go with the controller's commands (4), and the last test succeeds
    // (2). An absent controller is given up after 32 status reads and a stuck one after 100000,
    // both without a command being sent.
    unsigned delays;
  } cases[] = {
      {{true}, 0, 0, {}, 2},
      {{false, way::bios}, 1, 0, {}, 32 + 2},
      {{false, way::drained_controller, working, 3}, 1, 4, {}, 32 + 32 + 4 + 3 + 2},
      {{false, way::controller}, 1, 5, controller, 32 + 32 + 1 + 32 + 4 + 2},
      {{false, way::fast_gate}, 1, 5, controller + fast_gate, 32 + 32 + 1 + 32 + 4 + 0x200000 + 2},
      {{false, way::fast_gate, absent}, 1, 32, fast_gate, 32 + 32 + 32 + 31 + 32 + 2},
      {{false, way::fast_gate, stuck}, 1, 100000, fast_gate, 32 + 32 + 100000 + 32 + 2},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(&row - cases);
    bios machine;
    machine.a20 = row.gate;

    // The word above 1 MiB happens to hold the first value that the test tries.
    store<u32>(&cpu().low_memory[0x200], 0x12345678);
    // The two addresses differ only in bit 20, so with the gate closed they are the same memory.
    // One equal reading proves nothing, so the test must try a further value before it decides.
    store<u32>(&cpu().low_memory[0x100200], 0x12345679);
    machine.run();
    EXPECT_EQ(machine.count_calls(0x15, 0x2401), row.bios_calls);
    EXPECT_EQ(machine.a20.status_reads, row.status_reads);
    EXPECT_EQ(writes_without_delays(), NMI_OFF + row.written + QUIETENING);
    // The word used for the test must get its old value back, whichever way opened the gate.
    EXPECT_EQ(load<u32>(&cpu().low_memory[0x200]), 0x12345678U);
    // Each of the five writes that turn interrupts off and quieten the hardware is followed by one
    // delay, and these are added to the delays of the A20 attempts.
    EXPECT_EQ(cpu().port_writes.size() - writes_without_delays().size(),
              row.delays + NMI_OFF.size() + QUIETENING.size());
  }
}

TEST(A20, ADeadGateHaltsAfter255Passes) {
  bios machine;
  machine.a20 = {false, way::none, absent};

  // There would be far too many delays to record.
  setup::setup_port_io_ops.out8 = [](u8 value, u16 port) {
    if (port != DELAY_PORT) arch::out8(value, port);
  };
  EXPECT_TRUE(fake::halts(setup::protected_mode_enter));
  EXPECT_EQ(machine.display.teletype, "A20 gate not responding, unable to boot...\r\n");
  // Every pass asks the BIOS once, so its calls count the passes.
  EXPECT_EQ(machine.count_calls(0x15, 0x2401), 255U);
}

TEST(ProtectedMode, IsEnteredWithInterruptsOffAndFlatSegments) {
  bios machine;
  machine.run();
  EXPECT_FALSE(machine.interrupts_enabled);
  EXPECT_THAT(machine.far_calls, testing::IsEmpty());
  // Both tables are dereferenced below, so the test has to stop here if either was not loaded.
  ASSERT_TRUE(machine.idt && machine.gdt);
  EXPECT_THAT(host::record_bytes(*machine.idt), testing::Each(0));
  // The limit is the offset of the last byte: five descriptors of 8 bytes give 40 - 1 = 0x27.
  EXPECT_EQ(machine.gdt->limit, 0x27);
  EXPECT_THAT(
      (load<std::array<u64, 5>>(machine.memory_at(bios::SEGMENT, machine.gdt->base - bios::SEGMENT * 16))),
      testing::ElementsAre(0, 0, 0x00cf9b000000ffff, 0x00cf93000000ffff, 0x0000890010000067));
}

TEST(ProtectedMode, TheLoadersHookTakesThePlaceOfMaskingInterrupts) {
  bios machine;
  // The upper half is the segment and the lower the offset, so the far call goes to 0x07c0 * 16 +
  // 0x0123 = 0x7d23.
  machine.header.realmode_swtch = 0x07c00123;
  machine.run();
  EXPECT_THAT(machine.far_calls, testing::ElementsAre(0x7d23));
  // With a hook the program neither clears the interrupt flag nor writes the NMI mask, as both are
  // left to the hook. Masking the interrupt controllers still happens.
  EXPECT_TRUE(machine.interrupts_enabled);
  EXPECT_EQ(writes_without_delays(), QUIETENING);
}

}  // namespace
}  // namespace boot
