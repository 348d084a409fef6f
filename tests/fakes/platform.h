// A model of what stands around a confidential guest: the hypervisor, the page states, the firmware's pages,
// an SVSM and the TDX module. It reaches the guest's memory through `guest_memory` and takes CPUID and the
// ports from the fake processor, so the guest may be code on the host or a machine in QEMU.
#pragma once

#include <array>
#include <bitset>
#include <optional>

#include "arch/guest.h"
#include "image/host.h"
#include "tests/fakes/processor.h"

namespace boot::fake {

enum class guest_kind { sev, sev_es, snp, snp_under_svsm, tdx };

constexpr u32 GHCB_MSR = 0xc0010130;
constexpr u32 SEV_STATUS_MSR = 0xc0010131;
constexpr u32 EFER_MSR = 0xc0000080;
constexpr u64 EFER_LME = bit(8);

struct guest_memory {
  virtual ~guest_memory() = default;
  virtual host::bytes read(u64 address, u64 size) = 0;
  virtual void write(u64 address, host::byte_span data) = 0;

  // The page tables in force; `top` is 0 while they cannot be looked at.
  struct paging {
    u64 top;
    bool five_levels;
  };
  virtual paging page_tables() = 0;

  template <typename T>
  T get(u64 address) {
    return host::record_at<T>(read(address, sizeof(T)), 0);
  }

  template <typename T>
  void put(u64 address, const T& value) {
    write(address, host::record_bytes(value));
  }
};

// The GHCB page as the hypervisor sees it.
struct ghcb_view {
  enum field : u16 {
    RAX = 0x1f8,
    RCX = 0x308,
    RDX = 0x310,
    RBX = 0x318,
    EXIT_CODE = 0x390,
    INFO_1 = 0x398,
    INFO_2 = 0x3a0,
    SCRATCH = 0x3a8,
    XCR0 = 0x3e8,
  };
  static constexpr u16 VALID_BITMAP = 0x3f0, BUFFER = 0x800, BUFFER_SIZE = 2032;

  // Bit n stands for the field at offset 8 n.
  using marks = std::bitset<128>;

  std::array<u8, PAGE_SIZE> bytes;

  // Refuses a field that is not marked valid.
  [[nodiscard]] u64 operator[](field which) const;
  void set(field which, u64 value);
  void mark(field which);
  void withhold(field which);
  [[nodiscard]] marks marked() const;
  void mark_only(const marks& fields);
};

// What a hypervisor's answer marks valid besides the fields it wrote. The GHCB standard leaves that open.
enum class answer_marks {
  outputs,              // the bitmap cleared, then the fields written
  request_and_outputs,  // the request's marks left as they were
  every_register,       // RAX, RBX, RCX and RDX always, with whatever they hold
};

enum class page_state {
  shared,   // the hypervisor's
  pending,  // private, but not validated or accepted
  usable,
};

class page_states {
 public:
  void set(u64 start, u64 end, page_state state);
  [[nodiscard]] bool all(u64 start, u64 end, page_state state) const;

 private:
  std::map<u64, page_state> from_{{0, page_state::usable}};
};

struct termination {
  u64 set, code, detail = 0;
  bool operator==(const termination&) const = default;
};

// One PVALIDATE, one entry of an SVSM request or one TDX acceptance, whatever came of it.
struct page_operation {
  u64 address, size;
  bool validate = true;
  bool operator==(const page_operation&) const = default;
};

class platform {
 public:
  // Adds to the fake processor's CPUID and MSRs what this kind of guest sees there.
  platform(guest_kind kind, guest_memory& memory, unsigned cbit_position);

  // Whether CPUID, RDTSC and port I/O raise #VC.
  [[nodiscard]] bool hides_registers() const { return kind != guest_kind::sev && kind != guest_kind::tdx; }
  [[nodiscard]] bool is_snp() const { return kind == guest_kind::snp || kind == guest_kind::snp_under_svsm; }

  // The blob, the CPUID page, the secrets page and the calling area, one page each from `address` on.
  static constexpr u64 CPUID_PAGE = PAGE_SIZE, SECRETS_PAGE = 2 * PAGE_SIZE, CALLING_AREA = 3 * PAGE_SIZE;
  static constexpr u64 FIRMWARE_PAGES_SIZE = 4 * PAGE_SIZE;
  void write_firmware_pages(u64 address);

  void leave_unaccepted(u64 start, u64 end);
  [[nodiscard]] bool is_accepted(u64 start, u64 end) const {
    return pages.all(start, end, page_state::usable);
  }

  // The page-table entry that translates `address`; nothing if the tables cannot be looked at.
  std::optional<u64> leaf_entry(u64 address);

  // The instructions.
  void vmgexit(arch::svsm_registers& registers);
  // Refuses a WRMSR that this kind of guest may not execute. The write itself is the processor's.
  void wrmsr(u32 msr) const;
  arch::pvalidate_result pvalidate(u64 address, u64 size_code, bool validate);
  u32 rmpadjust(u64 address, u64 size_code, u64 attributes);
  u64 tdcall(u64 leaf, tdx_module_args& args);

  const guest_kind kind;
  const u64 encryption_bit;
  page_states pages;

  // What a correct platform is free to choose.
  unsigned guest_vmpl = 2;                      // under an SVSM, from 1 to 3
  u16 lowest_version = 1, highest_version = 2;  // of the GHCB protocol, from 1 to 65535
  u64 hypervisor_features;                      // 52 bits: 0 SEV-SNP, 5 more than one VMPL, and others
  std::vector<memory_range> backed_by_small_pages;
  std::vector<memory_range> backed_by_large_pages;  // held so even where 4 KiB pages were asked for
  unsigned page_state_entries_per_exit = 253;
  unsigned page_state_stalls = 0;        // page-state exits that come back before any work is done
  std::deque<u64> svsm_excuses;          // results that the SVSM gives, one per call, before it does any work
  unsigned svsm_entries_per_call = 510;  // beyond these it stops, says the request is incomplete, and resumes
  // Taken in turn, one per exchange through the GHCB page.
  std::vector<answer_marks> answer_marking = {answer_marks::every_register, answer_marks::outputs,
                                              answer_marks::request_and_outputs};

  // What a hostile one does. Each hook runs once the honest answer is in place.
  std::function<void(u64 request, u64& answer)> tamper_with_msr;
  std::function<void(u64 exit_code, ghcb_view& answer)> tamper_with_page;
  std::function<void(u64& status, tdx_module_args& answer)> tamper_with_tdcall;
  std::function<void(u64& result)> tamper_with_svsm;
  bool runs_svsm = true;

  // What the guest did.
  std::vector<u64> msr_requests;
  std::vector<ghcb_view> page_requests;
  std::vector<page_operation> page_operations;
  std::vector<tdx_module_args> hypercalls;
  unsigned svsm_calls = 0;
  std::vector<unsigned> svsm_entries;  // how many pages each PVALIDATE request to the SVSM named
  std::optional<termination> terminated;

 private:
  u64 serve_msr_request(u64 request, arch::svsm_registers& registers);
  void serve_page_request(u64 address, arch::svsm_registers& registers);
  void require_marks(const ghcb_view& request, u64 exit_code, u64 info_1);
  void serve_event(const ghcb_view& request, ghcb_view& answer, arch::svsm_registers& registers);
  void change_page_states(ghcb_view& answer);
  void change_page_state(u64 address, u64 size, u64 operation);
  void run_svsm(arch::svsm_registers& registers);
  u64 svsm_pvalidate(u64 request);
  arch::pvalidate_result change_validation(u64 address, u64 size_code, bool validate);
  u64 accept_tdx_page(u64 rcx);
  void require_mapping(u64 address, bool encrypted);
  [[nodiscard]] bool fits_backing(u64 address, u64 size) const;

  guest_memory& memory_;
  u64 registered_ghcb_ = 0;
  unsigned page_exchanges_ = 0;
  ghcb_view::marks left_marked_;  // by the last answer of a page-state change that left entries to do
  u64 calling_area_ = 0;
};

}  // namespace boot::fake
