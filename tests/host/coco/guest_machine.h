// A fresh fake machine that is a confidential guest.
#pragma once

#include <gmock/gmock.h>

#include "tests/fakes/confidential_guest.h"

namespace boot::fake {

inline void PrintTo(const termination& end, std::ostream* out) { *out << end.set << ", " << end.code; }

inline void PrintTo(const page_operation& each, std::ostream* out) {
  *out << host::hex(each.address) << "+" << host::hex(each.size) << (each.validate ? "" : " rescinded");
}

}  // namespace boot::fake

namespace boot {

using fake::cpu;
using fake::ghcb_view;
using fake::guest_kind;
using fake::page_operation;
using fake::termination;

// Nothing means that the guest goes on.
using ending = std::optional<termination>;
constexpr ending GOES_ON;

struct guest_machine : fake::loader {
  explicit guest_machine(guest_kind kind, unsigned cbit_position = fake::confidential_guest::CBIT_POSITION)
      : guest(kind, cbit_position) {}

  void enter() { guest.enter(*this); }

  // A halt without a termination request counts as the impossible reason (99, 99).
  template <typename Work>
  ending ending_of(Work work) {
    if (!fake::halts(work)) return GOES_ON;
    return platform.terminated.value_or(termination{99, 99});
  }

  template <typename Work>
  static std::string halt_output(Work work) {
    start_console();
    return fake::halts(work) ? console() : "no halt";
  }

  // Changes the firmware's pages of an SEV-SNP guest.
  template <typename T>
  void patch(u64 offset, T value) {
    store(pointer_to(guest.blob_address() + offset), value);
  }

  void answer_msr(u64 code, u64 forged) {
    platform.tamper_with_msr = [=](u64 request, u64& answer) {
      if ((request & 0xfff) == code) answer = forged;
    };
  }

  void offer_tables(const fake::configuration_tables& tables) {
    std::ranges::copy(fake::system_table(system_table.address(), tables), system_table.data());
    bp.efi_info = {.efi_loader_signature = fourcc("EL64"), .efi_systab = system_table.address()};
  }

  fake::confidential_guest guest;
  fake::platform& platform = guest.platform;
  fake::low_pages system_table{PAGE_SIZE};
};

}  // namespace boot
