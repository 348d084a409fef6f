// The fake machine as a confidential guest: this puts the platform model behind `arch/guest.h`.
#pragma once

#include "tests/fakes/loader.h"
#include "tests/fakes/platform.h"

namespace boot::fake {

// Make one after the machine was last reset, and the shipped code runs as that kind of guest:
//
//   fake::confidential_guest guest(fake::guest_kind::snp_under_svsm);
//   guest.run_under_firmware();                 // on the UEFI roads
//   ... offer guest.blob_address() as the configuration table CC_BLOB_GUID ...
//   guest.platform.leave_unaccepted(start, end);
//   ... run ...
//   EXPECT_TRUE(guest.platform.is_accepted(start, end));
class confidential_guest : guest_memory {
 public:
  // Where processors put the encryption bit, in the address bits of an entry: 47 or 51. The host's own
  // addresses reach up to bit 46, so a position below 47 cannot be modelled here.
  static constexpr unsigned CBIT_POSITION = 51;

  explicit confidential_guest(guest_kind kind, unsigned cbit_position = CBIT_POSITION);
  ~confidential_guest() override;
  confidential_guest(const confidential_guest&) = delete;
  confidential_guest& operator=(const confidential_guest&) = delete;

  // The firmware's pages of an SEV-SNP guest begin here, with the blob.
  [[nodiscard]] u32 blob_address() const { return firmware_pages_.address(); }

  // Gives the firmware a GHCB. Its #VC handler, and so every CPUID, then fails unless the MSR names that.
  static constexpr u64 FIRMWARE_GHCB = 0x809000;
  void run_under_firmware() const;

  // Moves the CPUID page to `address`, as firmware that keeps it apart from the blob does.
  void move_cpuid_page(u64 address);

  // Does what the 64-bit entry does, up to the unpacker's main routine. An SEV-SNP guest gets its blob
  // through a `setup_data` node. From then on the platform also looks at the page tables.
  void enter(loader& machine);

  fake::platform platform;

 private:
  host::bytes read(u64 address, u64 size) override;
  void write(u64 address, host::byte_span data) override;
  paging page_tables() override;

  low_pages firmware_pages_{platform::FIRMWARE_PAGES_SIZE};
  bool entered_ = false;
};

// The two configuration tables that concern such a guest, byte by byte.
constexpr std::array<u8, 16> CC_BLOB_GUID = {0x5f, 0x1f, 0x7b, 0x06, 0x26, 0xcf, 0xc5, 0x44,
                                             0x85, 0x54, 0x93, 0xd7, 0x77, 0x91, 0x2d, 0x42};
constexpr std::array<u8, 16> UNACCEPTED_MEMORY_GUID = {0x3c, 0xde, 0xd1, 0xd5, 0x5c, 0x10, 0xf9, 0x44,
                                                       0x9e, 0xa9, 0xbc, 0xef, 0x98, 0x12, 0x00, 0x31};

using configuration_tables = std::vector<std::pair<std::array<u8, 16>, u64>>;

// A 64-bit system table that is to lie at `address`, with the list of these tables behind it.
host::bytes system_table(u64 address, const configuration_tables& tables);

host::bytes unaccepted_memory_table(u64 base, u32 unit, const host::bytes& bitmap, u32 version = 1);

}  // namespace boot::fake
