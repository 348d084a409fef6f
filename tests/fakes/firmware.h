// The fake UEFI firmware behind `arch/firmware.h`, 32 or 64 bits wide: its tables, memory and console.
// firmware_devices.h has the optional protocols. GUIDs are written as text here, and layouts as numbers.
#pragma once

#include <array>
#include <optional>
#include <set>

#include "bootparam.h"
#include "efi_tables.h"
#include "efistub/firmware/status.h"
#include "tests/fakes/image.h"

namespace boot::fake {

constexpr efi_status DEVICE_ERROR = EFI_ERROR_BIT | 7;

// How a run of the stub ended.
struct outcome {
  enum { entered_kernel, exited, halted } kind;
  efi_status status;  // what Exit was given, widened
  u64 entry;
  boot_params* params;
};

struct allocation {
  u64 size;
  efi_memory_type type;
  bool pages;
};

// A block that the stub keeps, as the ledger expects to find it.
struct kept_block {
  efi_memory_type type;
  bool pages;
  u64 size;  // in bytes
  std::string what;
  u64 spare = 0;  // how many more it may have; all ones for any number
};

struct variable {
  std::string vendor;
  host::bytes data;
  u32 attributes = 0;
};

class firmware {
 public:
  using arguments = std::array<u64, 5>;
  using handler = std::function<u64(const arguments&)>;
  using protocols = std::map<std::string, u64>;  // interfaces by GUID

  // Resets the machine. The image gets a small kernel whose first word, once unpacked, holds the distance by
  // which it was relocated.
  explicit firmware(unsigned bits);
  ~firmware();
  firmware(const firmware&) = delete;
  firmware& operator=(const firmware&) = delete;

  // Runs the stub as the PE or .compat entry would or, with a block, as a handover entry would.
  outcome boot(boot_params* bp = nullptr);

  // Runs a single step of the stub. Its stack lies below 4 GiB where the firmware needs that. What the step
  // made must be given back by its end, but for what it hands its caller, which the test names with `keep`.
  void run(const std::function<void()>& step);
  void keep(u64 address, kept_block block);

  // Text goes as firmware passes it: terminated, with the terminator counted in the size. Bytes go as given.
  void set_load_options(host::byte_span options);
  void set_load_options(std::u16string_view text);
  void set_load_options(std::string_view ascii);
  void set_vendor(std::u16string_view name, u32 revision = 0x20046);
  void remove_keyboard();

  // A zeroed block with a command line, as a handover loader would make it.
  boot_params* loader_block(const char* cmdline);

  // Makes the call after `skipped` more calls of this function return `status` and do nothing.
  void fail(const std::string& function, efi_status status, unsigned skipped = 0);
  [[nodiscard]] size_t count(const std::string& function) const;

  // What was printed, without the carriage returns.
  [[nodiscard]] std::string console() const;

  void install_table(const std::string& guid, u64 table);
  [[nodiscard]] u64 table(const std::string& guid) const;

  // For devices.

  // Memory of just that size, which only a `pool` block's receiver may free.
  u64 place(host::byte_span data);
  u64 pool(host::byte_span data);

  // In `signature`, p is a pointer, w another word and q a 64-bit value.
  u64 function(std::string name, std::string signature, handler body);

  // `header` bytes of zeros and then these words, by their numbers.
  u64 record(size_t header, const std::map<unsigned, u64>& words);

  [[nodiscard]] u64 read_word(u64 address) const;
  void write_word(u64 address, u64 value) const;
  u64 add_handle(protocols carried);

  // For `arch/firmware.h`.
  u64 call(unsigned caller_bits, u64 function, std::span<const u64> words);

  const unsigned word;  // in bytes
  u64 system_table = 0;
  u64 image_handle = 0;
  u64 image_device = 0;
  std::map<u64, protocols> handles;
  std::map<std::string, u64> device_paths;  // handles, by the first node of their path

  // Starts as 16 MiB that the kernel can be unpacked into. Allocations do not show here, but change the key.
  std::vector<efi_memory_descriptor> map;
  std::map<u64, allocation> allocations;
  // The type of the block that holds this byte, if a block does.
  [[nodiscard]] std::optional<efi_memory_type> type_of(u64 address) const;
  std::function<void(u64 address, u64 size)> on_free;
  unsigned late_map_changes = 0;  // ExitBootServices finds the map changed this many times
  unsigned late_growth = 1;       // by so many descriptors each time
  // How GetMemoryMap lays the map out: descriptors this far apart, rubbish between them, in this version.
  u64 descriptor_size = 48;
  u32 descriptor_version = 1;

  std::map<std::u16string, variable> variables;
  std::vector<std::u16string> console_writes;
  bool key_pressed = false;
  u64 timer_ticks = 0, stalled_microseconds = 0;
  unsigned open_events = 0;
  std::vector<u64> disconnected;

  std::vector<std::string> calls;
  std::map<size_t, efi_status> failing_calls;  // by their place in `calls`

  // Each call as its name and what it was asked for, each printed line as "print TEXT", a switch of the
  // paging depth, and how the boot ended: "enter kernel" or "halt".
  std::vector<std::string> trace;
  // How the trace names the records that devices made (a volume, a file), by their address.
  std::map<u64, std::string> labels;

  // What a boot or a step left allocated beyond what the step at which it ended leaves, what it gave back
  // too early, and what it keeps with a wrong memory type or size. Found when it ends, and also kept for
  // `take_ledger_faults`.
  std::vector<std::string> ledger_faults;
  // What the ledger found kept at the end, by name and in the order of the addresses.
  std::vector<std::string> ledger_kept;
  // What the memory-attribute protocol made read-only, as it was then. Real firmware faults on a later write.
  std::map<u64, host::bytes> read_only;

 private:
  struct service {
    std::string name;
    std::string signature;
    handler body;
  };

  // How far a boot got, by the step at which it ended. Each ending keeps what the steps before it made for
  // the kernel, and what it keeps itself.
  enum class ending {
    refused,   // before the block, or with no command line for it: nothing
    block,     // the SEV-SNP features or the paging switch's preparation: the block and the command line
    options,   // the options, or a kernel not placed or not unpacked: also the paging trampoline
    kernel,    // the kernel's text, the initrd, or a halt in the unpacker: also the kernel's region
    gathered,  // the exit under the boot services: also the RAM disk, the nodes, the tables, the e820 room
    left,      // the exit itself, or the jump: also the memory map
  };

  // A block that the stub may keep: from which ending on, and whether it must then be there.
  struct ledger_entry {
    kept_block block;
    ending from;
    bool required = false;
  };

  // A block that the stub allocated or was handed to free.
  struct made_block {
    size_t call;
    std::string line;    // how the trace shows that call
    size_t descriptors;  // in the map at the time
  };

  [[nodiscard]] std::string detail(const std::string& name, const arguments& a) const;
  std::string note(const std::string& name, const arguments& a);
  void run_stub(const std::function<void()>& step);
  void mark_made(u64 address);
  [[nodiscard]] ending reached(const outcome& end) const;
  [[nodiscard]] bool text_stayed_protected() const;
  std::map<u64, ledger_entry> kept_blocks(const outcome& end, boot_params* given);
  [[nodiscard]] bool readable(u64 address) const;
  void keep_what_it_leads_to(const boot_params& bp, bool own, std::map<u64, ledger_entry>& kept) const;
  void keep_tables(std::map<u64, ledger_entry>& kept) const;
  void find_unreferenced(bool entered, std::map<u64, ledger_entry>& kept) const;
  void check_ledger(const std::map<u64, ledger_entry>& kept, ending reached, const std::string& place);
  void check_ledger(const outcome& end, boot_params* given);

  u64 reserve(u64 size, u64 alignment, u64 limit);
  efi_status allocate(allocation wanted, u64 limit, u64& address);
  efi_status allocate_pages(const arguments& a);
  efi_status release(u64 address, std::optional<u64> pages);
  efi_status get_memory_map(const arguments& a);
  efi_status exit_boot_services(const arguments& a);
  efi_status locate_handle(const arguments& a);
  efi_status locate_device_path(const arguments& a);
  efi_status find_interface(const protocols& carried, u64 guid, u64 out) const;
  efi_status get_variable(const arguments& a);
  std::map<unsigned, u64> memory_services();
  std::map<unsigned, u64> event_services();
  std::map<unsigned, u64> protocol_services();
  u64 make_runtime_services();
  void make_console();
  [[nodiscard]] u64 system_field(unsigned number) const { return system_table + 24 + number * word; }

  std::deque<service> services_;
  std::multimap<std::string, std::pair<size_t, efi_status>> failing_functions_;
  std::vector<std::pair<host::bytes, u64>> tables_;
  u64 loaded_image_ = 0;
  u64 used_[2] = {};  // of the low and the high arena
  u64 map_key_ = 1;
  size_t first_call_ = 0, first_line_ = 0;  // of this boot, in `calls` and `trace`
  bool in_call_ = false;
  bool in_stub_ = false;
  bool print_open_ = false;
  std::vector<std::string> call_lines_;      // each call as the trace shows it
  std::vector<std::optional<u64>> answers_;  // and what it answered, if it did
  std::map<u64, made_block> made_;           // since the boot or the step began, and not given back
  std::set<u64> given_back_;                 // blocks that the stub freed since then
  std::map<u64, kept_block> step_kept_;      // what a step hands its caller
  enum { running, leaving, gone } boot_services_ = running;
};

std::string guid_text(u64 address);

// The ledger faults of every boot since the last call, each with the place of the boot.
std::vector<std::string> take_ledger_faults();
host::bytes bytes_at(u64 address, u64 size);
void write_bytes(u64 address, host::byte_span data);

// The units without a terminator, and the other way round.
host::bytes utf16_bytes(std::u16string_view text);
std::u16string utf16_at(u64 address);

}  // namespace boot::fake
