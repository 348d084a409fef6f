// One instruction of the guest, decoded as its processor decodes it, for what it touches: the memory that it
// reads and stores to, and the bits of the registers that it may change.
#pragma once

#include <optional>

#include "tests/machine/confidential/gdb_stub.h"

namespace boot::test {

constexpr size_t GENERAL_REGISTER_COUNT = std::size(GENERAL_REGISTERS);

class guest_instruction {
 public:
  // Null unless `code` begins with an instruction that fits in it. `wide` chooses 64-bit mode over 32-bit.
  static std::optional<guest_instruction> decode(host::byte_span code, u64 address, bool wide);

  [[nodiscard]] u64 end() const { return address + length; }

  // What it stored, and what it read or stored, worked out from the registers as it left them.
  [[nodiscard]] std::vector<memory_range> stores(const machine_registers& after) const;
  [[nodiscard]] std::vector<memory_range> accesses(const machine_registers& after) const;

  u64 address = 0;
  u8 length = 0;
  bool repeats =
      false;  // a string instruction with a REP prefix, which the processor may stop at with elements left
  std::array<u64, GENERAL_REGISTER_COUNT> written{};  // the bits of each general register that it may change
  u32 written_flags = 0;

 private:
  static constexpr int NONE = -1;
  struct access {
    bool stores = false;
    int base = NONE, index = NONE;  // general registers
    bool from_rip = false;
    bool base_moves = false;  // a string instruction's address register, which has moved on by one element
    u8 scale = 0;
    i64 displacement = 0;
    u64 size = 0;
    bool fs = false, gs = false;
  };

  bool wide_ = false;
  u64 address_mask_ = 0;
  [[nodiscard]] memory_range reached(const access& each, const machine_registers& after) const;

  std::vector<access> accesses_;
};

}  // namespace boot::test
