// The fake UEFI firmware behind `arch/firmware.h`.
#include "tests/fakes/firmware.h"

#include <pthread.h>
#include <sanitizer/asan_interface.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "arch/firmware.h"
#include "efistub/firmware/call.h"
#include "efistub/main.h"
#include "tests/support/test_kernel.h"
#include "unpacker/params.h"

// The linker defines these two symbols as the bounds of the program's own image. is_low_memory()
// accepts addresses between them, because the stub may pass pointers to its static data to the
// firmware.
extern "C" const char __executable_start[], _end[];

namespace boot::fake {
namespace {

constexpr u64 ARENA_SIZE = 128 * MIB;
constexpr u64 KERNEL_ROOM = 16 * MIB;
constexpr u64 STACK_SIZE = MIB;
// The least gap that reserve() leaves in front of each block. It stays poisoned, so running off
// the end of a block trips the sanitizer instead of reaching the next one.
constexpr u64 GUARD_SIZE = 32;
// Fills every block that allocate() hands out. The ledger relies on it too: room that still holds
// this byte throughout counts as never written.
constexpr u8 RUBBISH = 0xa5;
// Services and handles are plain numbers, not addresses. The first service registered is 0x1000,
// the next 0x1001, and call() subtracts the base again to find it.
constexpr u64 FIRST_FUNCTION = 0x1000, FIRST_HANDLE = 0x100;
constexpr u64 KEY_EVENT = 0xe1, TIMER_EVENT = 0xe2;

// The firmware constructed last. The functions in boot::arch at the end of the file take no
// object, so they reach it through this pointer.
firmware* the_firmware;

// The memory is mapped once, and whatever is not allocated stays poisoned for the sanitizer.
u64 map_arena(int flags) {
  // With MAP_32BIT, Linux places the mapping in the low 2 GiB, where a 32-bit pointer can reach
  // it.
  void* arena = mmap(nullptr, ARENA_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | flags, -1, 0);
  if (arena == MAP_FAILED) throw std::bad_alloc();
  ASAN_POISON_MEMORY_REGION(arena, ARENA_SIZE);
  return address_of(arena);
}

u64 arena(bool high) {
  // Both arenas are mapped on the first call and shared by every firmware object of the process.
  // Index 0 is the low one.
  static const u64 arenas[] = {map_arena(MAP_32BIT), map_arena(0)};
  return arenas[high ? 1 : 0];
}

u64 kernel_room() {
  // One large page more than needed is taken, so that rounding the start up to a large page still
  // leaves the full 16 MiB.
  static const low_pages room(KERNEL_ROOM + LARGE_PAGE_SIZE);
  return align_up(room.address(), LARGE_PAGE_SIZE);
}

const low_pages& low_stack() {
  // run_stub() runs the steps of a 32-bit firmware on this stack, so that pointers to the stub's
  // local variables also fit in 32 bits.
  static const low_pages stack(STACK_SIZE);
  return stack;
}

// A pointer that was cut to 32 bits leads to none of these.
bool is_low_memory(u64 address) {
  // The subtractions are unsigned: an address below the start wraps to a huge value, so one
  // comparison checks both ends of a range.
  return address - arena(false) < ARENA_SIZE || address - low_stack().address() < STACK_SIZE ||
         (address >= address_of(__executable_start) && address < address_of(_end));
}

// Packs the kernel once, on first use. Each constructor then assigns it to image(), so what an
// earlier test put there does not last.
const loaded_image& small_kernel() {
  static const loaded_image packed = [] {
    test::test_kernel kernel(host::bytes(64));
    kernel.relocs.absolute64 = {test::place_at(0)};
    loaded_image result;
    result.set_payload(kernel.payload());
    return result;
  }();
  return packed;
}

// Indexed by the number of the EFI memory type, so the order must follow that numbering.
// type_name() prints a larger number as it is.
const char* const MEMORY_TYPE_NAMES[] = {
    "reserved",     "loader_code",  "loader_data", "boot_services_code", "boot_services_data", "runtime_code",
    "runtime_data", "conventional", "unusable",    "acpi_reclaim",       "acpi_nvs",           "mmio",
    "mmio_ports",   "pal_code",     "persistent",  "unaccepted"};

std::string type_name(u64 type) {
  return type < count_of(MEMORY_TYPE_NAMES) ? MEMORY_TYPE_NAMES[type] : "type " + std::to_string(type);
}

// The protocols and tables that the trace names, by GUID.
const std::map<std::string, std::string>& guid_names() {
  // The keys must be in lower case and with dashes, exactly as guid_text() writes them, or
  // guid_name() falls back to the bare GUID.
  static const std::map<std::string, std::string> names = {
      {"5b1b31a1-9562-11d2-8e3f-00a0c969723b", "loaded-image"},
      {"3152bca5-eade-433d-862e-c01cdc291f44", "rng"},
      {"607f766c-7455-42be-930b-e4d76db2720f", "tcg2"},
      {"96751a3d-72f4-41a6-a794-ed5d0e67ae6b", "cc-measurement"},
      {"9042a9de-23dc-4a38-96fb-7aded080516a", "gop"},
      {"982c298b-f4fa-41cb-b838-77aa688fb839", "uga"},
      {"4cf5b200-68b8-4ca5-9eec-b23e3f50029a", "pci-io"},
      {"d3b36f2c-d551-11d4-9a46-0090273fc14d", "console-out"},
      {"91bd12fe-f6c3-44fb-a5b7-5122ab303ae0", "properties"},
      {"f4560cf6-40ec-4b4a-a192-bf1d57d0b189", "memory-attribute"},
      {"c5a010fe-38a7-4531-8a4a-0500d2fd1649", "acceptance"},
      {"4006c0c1-fcb3-403e-996d-4a6c8724e06d", "load-file2"},
      {"964e5b22-6459-11d2-8e39-00a0c969723b", "file-system"},
      {"05c99a21-c70f-4ad2-8a5f-35df3343f51e", "text-to-path"},
      {"800f683f-d08b-423a-a293-965c3c6fe2b4", "memory-map"},
      {"5568e427-68fc-4f3d-ac74-ca555231cc68", "initrd"},
      {"1ce1e5bc-7ceb-42f2-81e5-8aadf180f57b", "seed"},
      {"b7799cb0-eca2-4943-9667-1fae07b747fa", "event-log"},
      {"d5d1de3c-105c-44f9-9ea9-bcef98120031", "unaccepted"},
  };
  return names;
}

std::string guid_name(u64 address) {
  if (address == 0) return "none";
  const std::string text = guid_text(address);
  const auto found = guid_names().find(text);
  return found != guid_names().end() ? found->second : text;
}

std::string narrow(std::u16string_view text) { return {text.begin(), text.end()}; }

std::vector<std::string>& unreported_ledger_faults() {
  // Lives longer than a single firmware object, so faults can still be collected with
  // take_ledger_faults() after the object is gone.
  static std::vector<std::string> faults;
  return faults;
}

// The inverse of guid_text(). The first three fields of a GUID lie in memory in little-endian
// order, hence the descending positions: "5b1b31a1-9562-11d2" begins with the bytes a1 31 1b 5b 62
// 95 d2 11. The last eight bytes keep the order of the text.
host::bytes guid_bytes(const std::string& text) {
  host::bytes result;
  for (const int at : {6, 4, 2, 0, 11, 9, 16, 14, 19, 21, 24, 26, 28, 30, 32, 34})
    result.push_back(std::stoi(text.substr(at, 2), nullptr, 16));
  return result;
}

}  // namespace

std::string guid_text(u64 address) {
  std::string text;
  for (const int at : {3, 2, 1, 0, -1, 5, 4, -1, 7, 6, -1, 8, 9, -1, 10, 11, 12, 13, 14, 15}) {
    // An index of -1 stands for a dash, and nothing is read from memory for it.
    const u8 byte = at >= 0 ? pointer_to<u8>(address)[at] : 0;
    text +=
        at < 0 ? std::string("-") : std::string{"0123456789abcdef"[byte >> 4], "0123456789abcdef"[byte & 15]};
  }
  return text;
}

host::bytes bytes_at(u64 address, u64 size) {
  return {pointer_to<u8>(address), pointer_to<u8>(address + size)};
}

void write_bytes(u64 address, host::byte_span data) { std::ranges::copy(data, pointer_to<u8>(address)); }

// Leaves out the terminator. Callers that need one append u'\0' to the text first, as set_vendor()
// and set_load_options() do.
host::bytes utf16_bytes(std::u16string_view text) {
  return bytes_at(address_of(text.data()), 2 * text.size());
}

// Reads up to the first zero unit, so the memory must hold a terminated string.
std::u16string utf16_at(u64 address) { return pointer_to<char16_t>(address); }

std::vector<std::string> take_ledger_faults() { return std::exchange(unreported_ledger_faults(), {}); }

firmware::firmware(unsigned bits) : word(bits / 8) {
  reset_machine();
  image() = small_kernel();
  the_firmware = this;
  // The map starts with a single range of conventional memory, the kernel room. AllocatePages at a
  // fixed address succeeds only inside such a range.
  map = {{.type = efi_memory_type::conventional,
          .physical_start = kernel_room(),
          .number_of_pages = KERNEL_ROOM / PAGE_SIZE}};

  std::map<unsigned, u64> boot_services = memory_services();
  boot_services.merge(event_services());
  boot_services.merge(protocol_services());
  // The keys are word positions behind the 24-byte table header. The zero at 11 also sizes the
  // record, because record() makes room up to the highest key; install_table() later writes words
  // 10 and 11. The table has to exist before set_vendor() and make_console(), which fill in fields
  // of it.
  system_table = record(24, {{8, make_runtime_services()}, {9, record(24, boot_services)}, {11, 0}});
  write_bytes(system_table, host::bytes_of("IBI SYST"));
  set_vendor(u"Fake");
  make_console();

  image_device = add_handle({});
  // As in the system table, the zero at word 7 makes the record long enough for
  // set_load_options(), which writes words 6 and 7.
  loaded_image_ = record(0, {{3, image_device}, {7, 0}});
  image_handle = add_handle({{"5b1b31a1-9562-11d2-8e3f-00a0c969723b", loaded_image_}});

  // What the entries do.
  firmware_is_64bit = bits == 64;
}

// The arenas outlive the object, so everything it used is poisoned again. A pointer kept from this
// firmware then trips the sanitizer, at least until a later one hands out the same bytes.
firmware::~firmware() {
  for (const bool high : {false, true})
    ASAN_POISON_MEMORY_REGION(pointer_to(arena(high)), used_[high ? 1 : 0]);
}

// Runs a step with firmware calls allowed. A 64-bit firmware runs it on the caller's own stack. A
// 32-bit one needs a stack below 4 GiB, so the step gets a thread of its own there, which is
// joined before this returns.
void firmware::run_stub(const std::function<void()>& step) {
  firmware_system_table = system_table;
  in_stub_ = true;
  // The destructor clears the flag also when the step leaves by an exception, which is how a boot
  // ends when it exits or enters the kernel.
  struct leave {
    bool& in_stub;
    ~leave() { in_stub = false; }
  } const left{in_stub_};
  if (word == 8) return step();

  struct job {
    const std::function<void()>& step;
    std::exception_ptr thrown;
  } work{step};
  const auto body = [](void* argument) -> void* {
    // An exception that left the thread's start function would end the program. It is carried over
    // in the job instead and thrown again after the join, so callers see the same exceptions at
    // both widths.
    try {
      static_cast<job*>(argument)->step();
    } catch (...) {
      static_cast<job*>(argument)->thrown = std::current_exception();
    }
    return nullptr;
  };
  pthread_attr_t attributes;
  pthread_t thread;
  pthread_attr_init(&attributes);
  pthread_attr_setstack(&attributes, low_stack().data(), STACK_SIZE);
  if (pthread_create(&thread, &attributes, body, &work) != 0) throw std::bad_alloc();
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attributes);
  if (work.thrown) std::rethrow_exception(work.thrown);
}

// A step that halts or is refused has had its verdict; the ledger is for one that comes back.
void firmware::run(const std::function<void()>& step) {
  made_.clear();
  given_back_.clear();
  step_kept_.clear();
  run_stub(step);
  std::map<u64, ledger_entry> kept;
  for (const auto& [address, block] : step_kept_)
    kept.emplace(address, ledger_entry{block, ending::refused, true});
  check_ledger(kept, ending::left, "a step");
}

// To be called from within the step, since run() empties the list before it starts. A second call
// for the same address replaces the first.
void firmware::keep(u64 address, kept_block block) { step_kept_.insert_or_assign(address, std::move(block)); }

// Runs the stub from its entry to the end of the boot and returns how it ended. The ends arrive as
// exceptions: enter_kernel() and the Exit service throw an outcome, and a halt throws `halted`.
// The ledger is checked for all of them before the outcome is returned.
outcome firmware::boot(boot_params* bp) {
  made_.clear();
  given_back_.clear();
  // Calls and trace lines go on growing from one boot to the next. These marks let reached() and
  // text_stayed_protected() look at this boot alone.
  first_call_ = calls.size();
  first_line_ = trace.size();
  const std::function<void(u64)> trampoline = cpu().on_trampoline;
  // Puts a trace line in front of the hook that a test may have set. The earlier hook is still
  // called, and it is put back after the boot.
  cpu().on_trampoline = [this, trampoline](u64 copy) {
    trace.emplace_back("switch paging depth");
    if (trampoline) trampoline(copy);
  };
  outcome end{outcome::halted};
  try {
    run_stub([&] {
      // run_stub() has just filled this in for single steps. A boot has to work from the table
      // address that the entry is given.
      firmware_system_table = 0;
      efi_stub_entry(image_handle, system_table, bp);
    });
  } catch (const outcome& left) {
    // A kernel must not start while the firmware still owns the machine, so ExitBootServices has
    // to have succeeded by now.
    if (left.kind == outcome::entered_kernel && boot_services_ != gone)
      throw refused("the kernel was entered under the boot services");
    end = left;
  } catch (const halted&) {
    trace.emplace_back("halt");
  }
  cpu().on_trampoline = trampoline;
  check_ledger(end, bp);
  return end;
}

// The one way into the fake's services. It checks that the call is allowed, gathers the words into
// arguments, notes the call, and then either plays a failure that was asked for or runs the
// service's body.
u64 firmware::call(unsigned caller_bits, u64 function, std::span<const u64> words) {
  if (!in_stub_) throw refused("a firmware call outside a boot or a step");
  if (caller_bits != 8 * word) throw refused("a call of the wrong width");
  // at() throws for a number that no service was given.
  const service& called = services_.at(function - FIRST_FUNCTION);
  // Once ExitBootServices has been tried, even without success, just GetMemoryMap and
  // ExitBootServices may still be called. After it has succeeded, no service is left.
  if (boot_services_ == gone ||
      (boot_services_ == leaving && called.name != "GetMemoryMap" && called.name != "ExitBootServices"))
    throw refused(called.name + " after ExitBootServices");
  if (called.name == "ExitBootServices") boot_services_ = leaving;

  arguments values{};
  // The signature has a letter for each argument. A `q` is a 64-bit value, which takes two words
  // from a 32-bit caller, the low one first: SetTimer has "wwq", so words 2 and 3 both go into
  // values[2]. A `p` is a pointer, which a 32-bit caller may only aim at low memory.
  for (size_t i = 0, next = 0; i < called.signature.size(); i++) {
    values[i] = words[next++];
    if (word == 4 && called.signature[i] == 'q') values[i] |= words[next++] << 32;
    if (word == 4 && called.signature[i] == 'p' && values[i] != 0 && !is_low_memory(values[i]))
      throw refused(called.name + " was given an address above 4 GiB");
  }

  for (auto [each, end] = failing_functions_.equal_range(called.name); each != end; ++each)
    if (each->second.first-- == 0) failing_calls[calls.size()] = each->second.second;
  const auto failure = failing_calls.find(calls.size());
  // The line must be made before the body runs: it tells of sizes and blocks as the caller passed
  // them, and the body may overwrite or free those. mark_made() also takes the last line and the
  // last call to be the current one.
  call_lines_.push_back(note(called.name, values));
  calls.push_back(called.name);
  // Stays empty until the body has returned. A body that throws, as Exit does, leaves no answer
  // behind.
  answers_.emplace_back();
  // These services return a pointer rather than a status, so their failure is null.
  if (failure != failing_calls.end() && called.name.starts_with("Convert")) return 0;
  // A block that the firmware would not take back has still been given back.
  if (failure != failing_calls.end() && called.name.starts_with("Free") && made_.erase(values[0]) != 0)
    given_back_.insert(values[0]);
  // While this is set, pool() charges its blocks to the stub, which then has to free them.
  in_call_ = true;
  const u64 result = failure != failing_calls.end() ? failure->second : called.body(values);
  in_call_ = false;
  answers_.back() = result;
  // In a 32-bit status the error flag is bit 31, not bit 63. Folding the halves together moves it:
  // 0x8000000000000009 becomes 0x80000009.
  return word == 8 ? result : low32(result) | high32(result);
}

// Lets `skipped` calls of the function pass and fails the one after: with 2, the third call from
// now on gets `status`. Entries add up, so several failures can be set for one function.
void firmware::fail(const std::string& function, efi_status status, unsigned skipped) {
  failing_functions_.emplace(function, std::pair{skipped, status});
}

size_t firmware::count(const std::string& function) const { return std::ranges::count(calls, function); }

// Registers a service and returns the number that stands for its address in the tables. Its
// signature must list the arguments in the order in which the body reads them, as call() explains.
u64 firmware::function(std::string name, std::string signature, handler body) {
  services_.push_back({std::move(name), std::move(signature), std::move(body)});
  return FIRST_FUNCTION + services_.size() - 1;
}

u64 firmware::record(size_t header, const std::map<unsigned, u64>& words) {
  // The highest key sets the size, so `words` must not be empty. With a header of 24 bytes and 11
  // as the highest key, a 64-bit table takes 24 + 12 * 8 = 120 bytes and a 32-bit one 72. Words
  // without a key stay zero.
  const u64 address = place(host::bytes(header + (words.rbegin()->first + 1) * word));
  for (auto [number, value] : words) write_word(address + header + number * word, value);
  return address;
}

u64 firmware::read_word(u64 address) const {
  return word == 8 ? load<u64>(pointer_to(address)) : load<u32>(pointer_to(address));
}

void firmware::write_word(u64 address, u64 value) const {
  // Takes the low bytes of the value, so a 32-bit firmware stores its lower half.
  write_bytes(address, host::record_bytes(value).first(word));
}

// Memory

// As high as `limit` allows, so that the upper halves of addresses matter. 0 when there is no room.
u64 firmware::reserve(u64 size, u64 alignment, u64 limit) {
  // The high arena is tried first, but never for a 32-bit firmware. The low one serves when the
  // limit or a lack of room rules the high one out.
  for (const bool high : {true, false}) {
    u64& used = used_[high ? 1 : 0];
    const u64 offset = align_up(used + GUARD_SIZE, alignment);
    // The size is compared by itself first, so that the sum with the offset cannot wrap. `limit`
    // is the last address that the block may cover, hence the 1 taken off.
    if ((high && word == 4) || size > ARENA_SIZE || offset + size > ARENA_SIZE ||
        arena(high) + offset + size - 1 > limit)
      continue;
    // This mark only moves up. Freed memory is not handed out again by this firmware, so a use
    // after free keeps hitting poisoned bytes.
    used = align_up(offset + size, 8);
    ASAN_UNPOISON_MEMORY_REGION(pointer_to(arena(high) + offset), size);
    return arena(high) + offset;
  }
  return 0;
}

// For memory that belongs to the firmware itself: it is not entered in `allocations`, so the
// ledger passes over it and the stub cannot free it.
u64 firmware::place(host::byte_span data) {
  const u64 address = reserve(data.size(), 8, U64_MAX);
  write_bytes(address, data);
  return address;
}

// For answers that a service returns in a pool block of its own. The stub may free it with
// FreePool, and must do so if it was made during a call.
u64 firmware::pool(host::byte_span data) {
  const u64 address = place(data);
  allocations[address] = {data.size(), efi_memory_type::boot_services_data, false};
  if (in_call_) mark_made(address);
  map_key_++;
  return address;
}

std::optional<efi_memory_type> firmware::type_of(u64 address) const {
  // The last block that starts at or before the address is the only one that can hold it. The
  // address may lie anywhere inside, unlike in release(), which wants the exact start.
  const auto after = allocations.upper_bound(address);
  if (after == allocations.begin()) return std::nullopt;
  const auto& [start, block] = *std::prev(after);
  if (address - start >= block.size) return std::nullopt;
  return block.type;
}

efi_status firmware::allocate(allocation wanted, u64 limit, u64& address) {
  address = reserve(wanted.size, wanted.pages ? PAGE_SIZE : 8, limit);
  if (address == 0) return EFI_OUT_OF_RESOURCES;
  std::memset(pointer_to(address), RUBBISH, wanted.size);
  allocations[address] = wanted;
  mark_made(address);
  // Each change to the allocations makes an earlier map key stale, and exit_boot_services()
  // refuses a stale key.
  map_key_++;
  return EFI_SUCCESS;
}

void firmware::mark_made(u64 address) {
  // The number of descriptors is kept along with the call, because the ledger works out the right
  // size of the e820 extension from the map as it was at this moment.
  made_.insert_or_assign(address, made_block{calls.size() - 1, call_lines_.back(), map.size()});
}

efi_status firmware::allocate_pages(const arguments& a) {
  constexpr u64 MAX_ADDRESS = 1, ADDRESS = 2;
  // The page count is capped so that the product cannot wrap: 2^48 pages make 2^60 bytes, which no
  // arena can hold, so the request fails in the ordinary way.
  const allocation wanted{min<u64>(a[2], bit(48)) * PAGE_SIZE, static_cast<efi_memory_type>(a[1]), true};
  u64& address = *pointer_to<u64>(a[3]);
  if (wanted.size == 0) return EFI_INVALID_PARAMETER;
  if (word == 4 && address > U32_MAX) throw refused("AllocatePages was given an address above 4 GiB");
  // The limit has to be the last byte of a page, as 0xffffffff is. Any other is refused below
  // rather than rounded.
  if (a[0] == MAX_ADDRESS && is_aligned(address + 1, PAGE_SIZE)) return allocate(wanted, address, address);
  if (a[0] != ADDRESS) throw refused("AllocatePages without a limit at the end of a page");

  for (const efi_memory_descriptor& memory : map) {
    // The request must fit into one descriptor as a whole; neighbouring ranges are not joined.
    if (memory.type != efi_memory_type::conventional || address < memory.physical_start ||
        address + wanted.size > memory.physical_start + memory.number_of_pages * PAGE_SIZE)
      continue;
    allocations[address] = wanted;
    mark_made(address);
    map_key_++;
    return EFI_SUCCESS;
  }
  return EFI_NOT_FOUND;
}

// Serves both FreePages and FreePool, where `pages` is empty for a pool block. The address must be
// the start of a living block of the same kind, and the page count must be the one it was
// allocated with.
efi_status firmware::release(u64 address, std::optional<u64> pages) {
  const auto found = allocations.find(address);
  if (found == allocations.end() || found->second.pages != pages.has_value())
    throw refused("a double or foreign free");
  const u64 size = found->second.size;
  if (pages && *pages * PAGE_SIZE != size) throw refused("FreePages with the wrong size");
  // A configuration table would go on pointing at the freed memory. The check is dropped once a
  // failure has been set.
  for (const auto& entry : tables_)
    if (entry.second == address && failing_calls.empty()) throw refused("an installed table was freed");
  // The hook runs before the block is poisoned, so it can still read the contents.
  if (on_free) on_free(address, size);
  // The kernel room stays open, because AllocatePages at an address in it hands out the memory
  // without lifting any poison. The subtraction wraps for addresses below the room, which
  // therefore count as outside.
  if (address - kernel_room() >= KERNEL_ROOM) ASAN_POISON_MEMORY_REGION(pointer_to(address), size);
  allocations.erase(found);
  // Only blocks that the stub made are noted as given back; the ledger uses that to tell a missing
  // block from one that was freed.
  if (made_.erase(address) != 0) given_back_.insert(address);
  map_key_++;
  return EFI_SUCCESS;
}

efi_status firmware::get_memory_map(const arguments& a) {
  const u64 room = read_word(a[0]);
  // The needed size is written even when the buffer is too small, which is how a caller learns how
  // much to allocate. The map key comes only with a full answer.
  write_word(a[0], map.size() * descriptor_size);
  write_word(a[3], descriptor_size);
  store<u32>(pointer_to(a[4]), descriptor_version);
  if (room < map.size() * descriptor_size) return EFI_BUFFER_TOO_SMALL;
  // Descriptors lie descriptor_size apart, which may be more than the structure takes. The gaps
  // hold rubbish, so a caller that steps by the size of the structure reads nonsense.
  std::memset(pointer_to(a[1]), RUBBISH, map.size() * descriptor_size);
  for (size_t i = 0; i < map.size(); i++) store(pointer_to(a[1] + i * descriptor_size), map[i]);
  write_word(a[2], map_key_);
  return EFI_SUCCESS;
}

efi_status firmware::exit_boot_services(const arguments& a) {
  // Every allocation and free since the last GetMemoryMap has raised the key, so the map must be
  // fetched after the last of them.
  if (a[0] != image_handle || a[1] != map_key_) throw refused("ExitBootServices with a stale map key");
  if (late_map_changes == 0) {
    boot_services_ = gone;
    return EFI_SUCCESS;
  }
  // Plays a firmware whose map changes during the exit itself: the key just used turns stale, and
  // the caller has to fetch the map and try again. Each such round may add late_growth
  // descriptors, so a buffer of the old size can become too small.
  late_map_changes--;
  map_key_++;
  for (unsigned i = 0; i < late_growth; i++)
    map.push_back({.type = efi_memory_type::acpi_nvs,
                   .physical_start = 3 * GIB + 2 * i * PAGE_SIZE,
                   .number_of_pages = 1});
  return EFI_INVALID_PARAMETER;
}

std::map<unsigned, u64> firmware::memory_services() {
  const auto allocate_pool = [this](const arguments& a) {
    u64 address;
    const efi_status status = allocate({a[1], static_cast<efi_memory_type>(a[0]), false}, U64_MAX, address);
    if (status == EFI_SUCCESS) write_word(a[2], address);
    return status;
  };
  const auto exit = [this](const arguments& a) -> u64 {
    if (a[0] != image_handle || a[2] != 0 || a[3] != 0) throw refused("Exit with wrong arguments");
    // Exit does not return to the stub; the throw unwinds it back to boot(). A 32-bit status gets
    // its error flag moved from bit 31 to bit 63: 0x80000001 becomes 0x8000000000000001, so both
    // widths compare alike.
    throw outcome{outcome::exited, word == 8 ? a[1] : (a[1] & 0x7fffffff) | a[1] >> 31 << 63};
  };
  // The keys are positions in the boot services table, counted in words behind its header.
  // FreePages takes its address as a `q`, since it is 64 bits wide for a 32-bit caller too.
  return {
      {2, function("AllocatePages", "wwwp", std::bind_front(&firmware::allocate_pages, this))},
      {3, function("FreePages", "qw", [this](const arguments& a) { return release(a[0], a[1]); })},
      {4, function("GetMemoryMap", "ppppp", std::bind_front(&firmware::get_memory_map, this))},
      {5, function("AllocatePool", "wwp", allocate_pool)},
      {6, function("FreePool", "p", [this](const arguments& a) { return release(a[0], std::nullopt); })},
      {24, function("Exit", "wwwp", exit)},
      {26, function("ExitBootServices", "ww", std::bind_front(&firmware::exit_boot_services, this))},
  };
}

// The console

std::map<unsigned, u64> firmware::event_services() {
  const auto create = [this](const arguments& a) {
    if (a[0] != 0x80000000) return EFI_INVALID_PARAMETER;
    open_events++;
    write_word(a[4], TIMER_EVENT);
    return EFI_SUCCESS;
  };
  const auto set_timer = [this](const arguments& a) {
    timer_ticks = a[2];
    return a[0] == TIMER_EVENT && a[1] == 2 ? EFI_SUCCESS : EFI_INVALID_PARAMETER;
  };
  const auto wait = [this](const arguments& a) {
    // The key event must come first and the timer second, because the answer is an index into this
    // list.
    if (a[0] != 2 || read_word(a[1]) != KEY_EVENT || read_word(a[1] + word) != TIMER_EVENT)
      throw refused("WaitForEvent with wrong events");
    // No time passes here: the wait ends at once, with the key if one is pressed and otherwise as
    // if the timer had run out.
    write_word(a[2], key_pressed ? 0 : 1);
    return EFI_SUCCESS;
  };
  const auto close = [this](const arguments& a) {
    // The count must not be zero, so an event cannot be closed more often than it was created.
    if (a[0] != TIMER_EVENT || open_events-- == 0) throw refused("CloseEvent with a wrong event");
    return EFI_SUCCESS;
  };
  const auto stall = [this](const arguments& a) {
    stalled_microseconds += a[0];
    return EFI_SUCCESS;
  };
  return {{7, function("CreateEvent", "wwppp", create)},
          {8, function("SetTimer", "wwq", set_timer)},
          {9, function("WaitForEvent", "wpp", wait)},
          {11, function("CloseEvent", "w", close)},
          {28, function("Stall", "w", stall)}};
}

void firmware::make_console() {
  const auto read_key = [this](const arguments& a) {
    // A key is a 16-bit scan code followed by a 16-bit character, which puts the letter into the
    // upper half.
    store<u32>(pointer_to(a[1]), 'k' << 16);
    // Reading the key uses it up, so a second read finds none.
    return std::exchange(key_pressed, false) ? EFI_SUCCESS : EFI_NOT_READY;
  };
  const auto output = [this](const arguments& a) {
    console_writes.push_back(utf16_at(a[1]));
    return EFI_SUCCESS;
  };
  write_word(system_field(3), record(0, {{1, function("ReadKeyStroke", "pp", read_key)}, {2, KEY_EVENT}}));
  write_word(system_field(5), record(0, {{1, function("OutputString", "pp", output)}}));
}

void firmware::remove_keyboard() { write_word(system_field(3), 0); }

std::string firmware::console() const {
  std::string text;
  for (const std::u16string& piece : console_writes) text.append(piece.begin(), piece.end());
  // Carriage returns are dropped, so tests can compare with plain newlines.
  std::erase(text, '\r');
  return text;
}

// Handles, protocols and tables

u64 firmware::add_handle(protocols carried) {
  return handles.emplace(FIRST_HANDLE + handles.size(), std::move(carried)).first->first;
}

efi_status firmware::find_interface(const protocols& carried, u64 guid, u64 out) const {
  // The interface is looked up by the GUID's text. When the handle does not carry it, `out` is
  // left untouched.
  const auto found = carried.find(guid_text(guid));
  if (found == carried.end()) return EFI_UNSUPPORTED;
  write_word(out, found->second);
  return EFI_SUCCESS;
}

efi_status firmware::locate_handle(const arguments& a) {
  constexpr u64 BY_PROTOCOL = 2;
  if (a[0] != BY_PROTOCOL) return EFI_INVALID_PARAMETER;
  const u64 room = read_word(a[3]);
  u64 size = 0;
  for (const auto& [handle, carried] : handles) {
    if (!carried.contains(guid_text(a[1]))) continue;
    // Handles are written only as long as they fit, while the size counts all of them. With two
    // matches and room for 8 bytes, a 64-bit caller gets one handle, the size 16 and
    // EFI_BUFFER_TOO_SMALL.
    if (size + word <= room) write_word(a[4] + size, handle);
    size += word;
  }
  write_word(a[3], size);
  return size == 0 ? EFI_NOT_FOUND : size > room ? EFI_BUFFER_TOO_SMALL : EFI_SUCCESS;
}

efi_status firmware::locate_device_path(const arguments& a) {
  const u64 path = read_word(a[1]);
  // Bytes 2 and 3 of a device path node hold its length. Only this first node is compared; on
  // success the caller's pointer is moved behind it, and the rest of the path is the caller's to
  // judge.
  const u16 length = load<u16>(pointer_to(path + 2));
  const auto found = device_paths.find(std::string(pointer_to<char>(path), length));
  if (found == device_paths.end() || !handles[found->second].contains(guid_text(a[0]))) return EFI_NOT_FOUND;
  write_word(a[1], path + length);
  write_word(a[2], found->second);
  return EFI_SUCCESS;
}

std::map<unsigned, u64> firmware::protocol_services() {
  const auto handle_protocol = [this](const arguments& a) {
    return find_interface(handles.at(a[0]), a[1], a[2]);
  };
  const auto locate_protocol = [this](const arguments& a) {
    // When several handles carry the protocol, the one with the lowest number answers.
    for (const auto& each : handles)
      if (find_interface(each.second, a[0], a[2]) == EFI_SUCCESS) return EFI_SUCCESS;
    return EFI_NOT_FOUND;
  };
  const auto install = [this](const arguments& a) {
    install_table(guid_text(a[0]), a[1]);
    return EFI_SUCCESS;
  };
  const auto disconnect = [this](const arguments& a) {
    disconnected.push_back(a[0]);
    map_key_++;
    return EFI_SUCCESS;
  };
  return {{16, function("HandleProtocol", "wpp", handle_protocol)},
          {19, function("LocateHandle", "wpppp", std::bind_front(&firmware::locate_handle, this))},
          {20, function("LocateDevicePath", "ppp", std::bind_front(&firmware::locate_device_path, this))},
          {21, function("InstallConfigurationTable", "pp", install)},
          {31, function("DisconnectController", "www", disconnect)},
          {37, function("LocateProtocol", "ppp", locate_protocol)}};
}

// Adds, replaces or, with a null `table`, removes an entry. A GUID appears at most once, because
// the old entry goes first.
void firmware::install_table(const std::string& guid, u64 table) {
  std::erase_if(tables_, [&](const auto& entry) { return entry.first == guid_bytes(guid); });
  if (table != 0) tables_.emplace_back(guid_bytes(guid), table);
  host::bytes list;
  for (const auto& [name, address] : tables_) {
    host::append(list, name);
    // An entry is the GUID and one word, 24 bytes in a 64-bit list and 20 in a 32-bit one, without
    // padding.
    host::append(list, host::record_bytes(address).first(word));
  }
  write_word(system_field(10), tables_.size());
  // The list is written anew at each change. The earlier one stays readable but no longer current,
  // so a caller must fetch the address from the system table again.
  write_word(system_field(11), place(list));
  map_key_++;
}

u64 firmware::table(const std::string& guid) const {
  for (const auto& [name, address] : tables_)
    if (name == guid_bytes(guid)) return address;
  return 0;
}

// Variables

efi_status firmware::get_variable(const arguments& a) {
  const auto found = variables.find(utf16_at(a[0]));
  if (found == variables.end() || found->second.vendor != guid_text(a[1])) return EFI_NOT_FOUND;
  const u64 room = read_word(a[3]);
  // As with the memory map, the needed size is reported before the room is checked, so a first
  // call with no room serves to ask for it.
  write_word(a[3], found->second.data.size());
  if (room < found->second.data.size()) return EFI_BUFFER_TOO_SMALL;
  if (a[2] != 0) store(pointer_to(a[2]), found->second.attributes);
  write_bytes(a[4], found->second.data);
  return EFI_SUCCESS;
}

u64 firmware::make_runtime_services() {
  const auto set_variable = [this](const arguments& a) {
    // With no attributes and no data, the call deletes the variable, which is the one use
    // accepted. at() throws if the variable does not exist.
    if (a[2] != 0 || a[3] != 0 || variables.at(utf16_at(a[0])).vendor != guid_text(a[1]))
      throw refused("SetVariable other than to delete");
    variables.erase(utf16_at(a[0]));
    return EFI_SUCCESS;
  };
  return record(24, {{6, function("GetVariable", "ppppp", std::bind_front(&firmware::get_variable, this))},
                     {8, function("SetVariable", "ppwwp", set_variable)}});
}

// What the image is started with

void firmware::set_vendor(std::u16string_view name, u32 revision) {
  write_word(system_field(0), place(utf16_bytes(std::u16string(name) + u'\0')));
  store(pointer_to(system_table + 8), revision);
}

void firmware::set_load_options(host::byte_span options) {
  write_word(loaded_image_ + 6 * word, options.size());
  write_word(loaded_image_ + 7 * word, place(options));
}

void firmware::set_load_options(std::u16string_view text) {
  set_load_options(utf16_bytes(std::u16string(text) + u'\0'));
}

void firmware::set_load_options(std::string_view ascii) {
  std::u16string text;
  // Going through u8 keeps bytes above 0x7f from being sign-extended: 0xe9 becomes 0x00e9, not
  // 0xffe9.
  for (const u8 c : ascii) text += c;
  set_load_options(text);
}

boot_params* firmware::loader_block(const char* cmdline) {
  auto* bp = pointer_to<boot_params>(place(host::bytes(sizeof(boot_params))));
  // The address may lie above 4 GiB, so it is split over the two fields of the block. Without a
  // command line both are zero. Neither piece is an allocation, so the ledger does not expect the
  // stub to own them.
  const u64 address = cmdline != nullptr ? place(host::bytes_of(std::string(cmdline) + '\0')) : 0;
  bp->hdr.cmd_line_ptr = low32(address);
  bp->ext_cmd_line_ptr = high32(address);
  return bp;
}

// The trace

std::string firmware::detail(const std::string& name, const arguments& a) const {
  const auto label = [this](u64 record) {
    const auto found = labels.find(record);
    return found != labels.end() ? found->second : std::string();
  };
  const auto block = [this](u64 address) {
    const auto found = allocations.find(address);
    return found != allocations.end()
               ? type_name(static_cast<u32>(found->second.type)) + " " + std::to_string(found->second.size)
               : std::string("foreign");
  };
  const auto held_by = [this](u64 address) {
    const std::optional<efi_memory_type> type = type_of(address);
    return type ? type_name(static_cast<u32>(*type)) : std::string("unallocated");
  };
  // Many services are called twice, first without a buffer to ask for the size. This tells the
  // first call from the second.
  const auto sizes_only = [](u64 buffer) { return buffer == 0 ? " sizes" : ""; };

  if (name == "AllocatePages") {
    constexpr u64 MAX_ADDRESS = 1;
    const std::string where =
        a[0] == MAX_ADDRESS ? "below " + host::hex(load<u64>(pointer_to(a[3]))) : std::string("at");
    return where + " " + type_name(a[1]) + " " + std::to_string(a[2]);
  }
  if (name == "FreePages") return held_by(a[0]) + " " + std::to_string(a[1]);
  if (name == "AllocatePool") return type_name(a[0]) + " " + std::to_string(a[1]);
  if (name == "FreePool") return block(a[0]);
  if (name == "GetMemoryMap") return read_word(a[0]) == 0 ? "sizes" : "into " + held_by(a[1]);
  if (name == "Exit") return host::hex(a[1]);
  if (name == "HandleProtocol") return guid_name(a[1]);
  if (name == "LocateHandle") return guid_name(a[1]) + sizes_only(a[4]);
  if (name == "LocateProtocol" || name == "LocateDevicePath") return guid_name(a[0]);
  if (name == "InstallConfigurationTable")
    return guid_name(a[0]) + " " + (a[1] == 0 ? "none" : held_by(a[1]));
  if (name == "GetVariable") return narrow(utf16_at(a[0])) + sizes_only(a[4]);
  if (name == "SetVariable") return narrow(utf16_at(a[0]));
  if (name == "Stall") return std::to_string(a[0]);
  if (name == "GetRNG") return std::string(a[1] != 0 ? "raw " : "default ") + std::to_string(a[2]);
  if (name == "Open") return narrow(utf16_at(a[2]));
  if (name == "Close" || name == "Read" || name == "GetInfo" || name == "OpenVolume") return label(a[0]);
  if (name == "ConvertTextToDevicePath") return narrow(utf16_at(a[0]));
  if (name == "LoadFile" || name == "GetAll")
    return (name == "LoadFile" ? a[4] : a[1]) == 0 ? "sizes" : "into";
  if (name == "HashLogExtendEvent") return pointer_to<char>(a[4] + 26);
  if (name == "MapPcrToMrIndex" || name == "GetEventLog" || name == "QueryMode" || name == "SetMode")
    return std::to_string(a[1]);
  if (name == "Pci.Read" || name == "Pci.Write") return host::hex(a[2]);
  if (name == "SetMemoryAttributes" || name == "ClearMemoryAttributes")
    return host::hex(a[3]) + " " + held_by(a[1]);
  return "";
}

// Adds a call to the trace and returns its line. Printed text is gathered by lines instead: "a"
// and then "b\r\n" in two calls give the one line "print ab". Any other call in between ends the
// line, so the order of output and calls stays visible.
std::string firmware::note(const std::string& name, const arguments& a) {
  if (name != "OutputString") {
    const std::string what = detail(name, a);
    trace.push_back(what.empty() ? name : name + " " + what);
    print_open_ = false;
    return trace.back();
  }
  for (const char16_t unit : utf16_at(a[1])) {
    if (unit == '\r') continue;
    if (!print_open_) trace.emplace_back("print ");
    print_open_ = unit != '\n';
    if (print_open_) trace.back() += static_cast<char>(unit);
  }
  return name;
}

// The ledger

namespace {

constexpr char ERROR_LINE[] = "print EFI stub: ERROR: ";
constexpr u64 E820_TABLE_ROOM = 96;  // descriptors that the table holds with the 32 that the map may gain
constexpr u64 E820_ENTRY_SIZE = 20;
constexpr u32 SETUP_E820_EXTENSION = 1, SETUP_PCI_ROM = 3;
constexpr u64 TRAMPOLINE_SIZE = 2 * PAGE_SIZE, TRAMPOLINE_CODE = 0x66;
constexpr u8 NOP = 0x90;

std::string shape(efi_memory_type type, bool pages, u64 size) {
  return type_name(static_cast<u32>(type)) + (pages ? " pages" : " pool") + " of " + std::to_string(size) +
         " bytes";
}

bool fits(const allocation& block, const kept_block& expected) {
  // The size is compared first, so that the subtraction cannot wrap. `spare` is how many bytes
  // more than expected the block may have.
  return block.type == expected.type && block.pages == expected.pages && block.size >= expected.size &&
         block.size - expected.size <= expected.spare;
}

// The fresh block of the roads without a loader: a page of loader data that holds the stub's header values.
bool is_stub_block(u64 address, const allocation& block) {
  const auto& bp = *pointer_to<const boot_params>(address);
  // The size is tested before the header is read, because the fields lie too far in for a smaller
  // block.
  return block.pages && block.size == PAGE_SIZE && block.type == efi_memory_type::loader_data &&
         bp.hdr.type_of_loader == 0x21 && bp.hdr.vid_mode == 0xffff;
}

// Holds the unpacked payload and the placed kernel, whichever is larger, in whole 2 MiB pages.
u64 kernel_region_bytes() {
  const build_constants& build = image().constants;
  // With a payload of 3 MiB and a kernel that needs 5 MiB, the region is 6 MiB.
  return align_up(std::max<u64>(build.payload_unpacked_len, build.kernel_mem_size), LARGE_PAGE_SIZE);
}

// Room for the e820 entries beyond the table, as a map of so many descriptors needs it; 0 when it needs none.
u64 e820_room_for(u64 descriptors) {
  // The first 16 bytes are the setup_data header. For 100 descriptors, four entries are left over:
  // 16 + 20 * 4 = 96 bytes. Up to 96 descriptors need nothing.
  return descriptors > E820_TABLE_ROOM ? 16 + E820_ENTRY_SIZE * (descriptors - E820_TABLE_ROOM) : 0;
}

// Leaf 7 is read only when the processor reports that it has it; bit 16 of its ECX stands for
// 57-bit addresses.
bool offers_five_levels() { return cpu().leaf(0, 0).eax > 6 && (cpu().leaf(7, 0).ecx & bit(16)) != 0; }

}  // namespace

// The kernel is handed only what the steps before the end made for it; the step that failed gives back what
// it made, but for the few blocks that the failure path keeps.
firmware::ending firmware::reached(const outcome& end) const {
  if (end.kind == outcome::entered_kernel || boot_services_ != running) return ending::left;
  // Under the boot services, only the unpacker halts without asking Exit first.
  if (std::find(calls.begin() + static_cast<std::ptrdiff_t>(first_call_), calls.end(), "Exit") == calls.end())
    return ending::kernel;

  // What the failing step printed last of its own; the steps before the block print nothing of that kind.
  const std::pair<std::string, ending> step_errors[] = {
      {"Unsupported SEV-SNP features detected: ", ending::block},
      {"efi_setup_5level_paging() failed!", ending::block},
      {"Failed to parse options", ending::options},
      {"Failed to decompress kernel", ending::options},
      {"Failed to load initrd: ", ending::kernel},
      {"exit_boot() failed!", ending::gathered},
  };
  // Searched from the end, so the last matching error of this boot decides, and lines of earlier
  // boots are left out.
  for (auto line = trace.rbegin(); line != trace.rend() - static_cast<std::ptrdiff_t>(first_line_); ++line)
    for (const auto& [error, step] : step_errors)
      if (line->starts_with(ERROR_LINE + error))
        return step == ending::options && text_stayed_protected() ? ending::kernel : step;
  // No known message was printed, so the boot is taken to have ended before the stub made a block
  // that may stay.
  return ending::refused;
}

// Whether the firmware refused to make the text of a placed kernel executable: of the placement's failures,
// that one alone keeps the region.
bool firmware::text_stayed_protected() const {
  bool placed = false;
  for (size_t i = first_call_; i < calls.size(); i++) {
    const bool failing = answers_[i] && (*answers_[i] & EFI_ERROR_BIT) != 0;
    // Only failures after the region was allocated count; the same services may have failed
    // earlier for other memory. The three lists grow together in call(), so one index fits them
    // all.
    if (call_lines_[i].starts_with("AllocatePages at loader_code") && answers_[i] == EFI_SUCCESS)
      placed = true;
    if (placed && failing && (calls[i] == "SetMemoryAttributes" || calls[i] == "ClearMemoryAttributes"))
      return true;
  }
  return false;
}

// What the kernel would find through its block and the configuration tables, with the type and the size that
// each must have.
std::map<u64, firmware::ledger_entry> firmware::kept_blocks(const outcome& end, boot_params* given) {
  // The block that the kernel was entered with comes first, then the loader's. Without either, the
  // stub made its own, and the loop below recognises it among the blocks still held.
  boot_params* bp = end.params != nullptr ? end.params : given;
  for (const auto& [address, made] : made_)
    if (bp == nullptr && is_stub_block(address, allocations.at(address)))
      bp = pointer_to<boot_params>(address);
  std::map<u64, ledger_entry> kept;
  // On the roads without a loader, the stub makes the block and the command line.
  if (bp != nullptr) keep_what_it_leads_to(*bp, given == nullptr, kept);
  keep_tables(kept);
  if (end.kind == outcome::entered_kernel) {
    // The entry point may lie inside the region rather than at its start, so the block that
    // contains it is searched for.
    const auto after = allocations.upper_bound(end.entry);
    if (after == allocations.begin() || end.entry - std::prev(after)->first >= std::prev(after)->second.size)
      ledger_faults.emplace_back("the kernel's region is not allocated");
    else
      kept.emplace(std::prev(after)->first, ledger_entry{{efi_memory_type::loader_code, true,
                                                          kernel_region_bytes(), "the kernel's region"},
                                                         ending::kernel,
                                                         true});
  }
  // Must come last: it explains only those blocks that nothing above has claimed.
  find_unreferenced(end.kind == outcome::entered_kernel, kept);
  return kept;
}

// Memory that the stub gave back may be poisoned, so only what it still holds is read.
bool firmware::readable(u64 address) const {
  // An address that was freed may have been allocated again, and one that was not the stub's was
  // not freed by it. Both can be read.
  return allocations.contains(address) || !given_back_.contains(address);
}

void firmware::keep_what_it_leads_to(const boot_params& bp, bool own,
                                     std::map<u64, ledger_entry>& kept) const {
  using enum efi_memory_type;
  kept.emplace(address_of(&bp),
               ledger_entry{{loader_data, true, PAGE_SIZE, "the block"}, ending::block, own});
  if (const u64 cmdline = cmdline_address(bp); cmdline != 0) {
    const auto found = allocations.find(cmdline);
    const u64 room = found != allocations.end() ? found->second.size : 0;
    // The search for the terminator stops at the end of the allocation. A command line that is no
    // block of its own gets room 0, and so length 0.
    const u64 length = strnlen(pointer_to<char>(cmdline), room);
    // The count takes a lone high surrogate that ends the text as the three bytes of U+FFFD, which the
    // formatter then leaves out, and nothing is written behind the terminator.
    const host::bytes behind = room == length + 1 + 3 ? bytes_at(cmdline + length + 1, 3) : host::bytes{};
    // The three bytes must still hold the fill of a fresh block. For a text of 10 characters, a
    // block of 14 bytes passes only if the last three were left unwritten.
    const bool dropped = !behind.empty() && std::ranges::all_of(behind, [](u8 b) { return b == RUBBISH; });
    kept.emplace(
        cmdline,
        ledger_entry{
            {loader_data, false, length + 1 + (dropped ? 3 : 0), "the command line"}, ending::block, own});
  }
  // The loader's source of this firmware delivers as much as it asked room for.
  if (const memory_range ramdisk = ramdisk_range(bp); ramdisk.size != 0)
    kept.emplace(ramdisk.start,
                 ledger_entry{{loader_data, true, align_up(ramdisk.size, PAGE_SIZE), "the RAM disk"},
                              ending::gathered});

  // The e820 extension is as large as the map of its time needed, and an option ROM's node as its data.
  unsigned nodes = 0;
  // The limit ends the walk if the list runs in a circle.
  for (u64 node = bp.hdr.setup_data; node != 0 && nodes++ < 1000;) {
    const bool whole = readable(node);
    const auto& header = *pointer_to<const setup_data>(node);
    const auto made = made_.find(node);
    kept_block block{loader_data, false, whole ? 16 + header.len : 0, "a setup_data node", U64_MAX};
    // The extension's size is worked out from the descriptors that the map had when the node was
    // allocated, not from those it has now. For other nodes, the header's own length counts.
    if (whole && header.type == SETUP_E820_EXTENSION && made != made_.end())
      block = {loader_data, false, e820_room_for(made->second.descriptors), block.what};
    else if (whole && header.type == SETUP_PCI_ROM)
      block.spare = 0;
    kept.emplace(node, ledger_entry{block, ending::gathered});
    // A node that was given back cannot be read, so the walk stops there; check_ledger() then
    // reports it as freed.
    node = whole ? header.next : 0;
  }
}

// Each table that the stub installs is as large as the header that it begins with says.
void firmware::keep_tables(std::map<u64, ledger_entry>& kept) const {
  using enum efi_memory_type;
  const struct {
    const char* name;
    efi_memory_type type;
    u64 header;
    u64 size_at;
    unsigned size_width;  // 0: none
    u64 round_to;         // 0: it may have any size beyond
    ending from;
  } shapes[] = {
      {"memory-map", acpi_reclaim, 40, 32, 8, 1, ending::left},
      {"unaccepted", acpi_reclaim, 24, 16, 8, 8, ending::gathered},  // its bitmap may end in a whole word
      {"seed", acpi_reclaim, 4, 0, 4, 0, ending::gathered},          // it may have room for bytes refused
      {"event-log", acpi_reclaim, 12, 0, 4, 1, ending::gathered},
      {"initrd", loader_data, 16, 0, 0, 1, ending::gathered},
  };
  for (const auto& [guid, address] : tables_) {
    const std::string name = guid_name(address_of(guid.data()));
    // What holds for a table that no shape describes: an ACPI reclaim pool block of any size.
    kept_block block{acpi_reclaim, false, 0, "the " + name + " table", U64_MAX};
    ending from = ending::gathered;
    for (const auto& shape : shapes) {
      if (name != shape.name) continue;
      u64 size = 0;
      if (readable(address) && shape.size_width != 0)
        size = shape.size_width == 4 ? load<u32>(pointer_to(address + shape.size_at))
                                     : load<u64>(pointer_to(address + shape.size_at));
      // How far the true size may exceed the stated one: a bitmap of 13 bytes may take 16, so 3
      // bytes are spare.
      const u64 spare = shape.round_to == 0 ? U64_MAX : align_up(size, shape.round_to) - size;
      block = {shape.type, false, shape.header + size, block.what, spare};
      from = shape.from;
    }
    kept.emplace(address, ledger_entry{block, from});
  }
}

// Blocks that the stub keeps although nothing that the kernel is handed leads to them: the kernel's region of
// a boot that failed, the paging switch's trampoline, and room for e820 entries that was not needed.
void firmware::find_unreferenced(bool entered, std::map<u64, ledger_entry>& kept) const {
  using enum efi_memory_type;
  // Each kind is accepted once. A second block that looks the same is not explained and is
  // reported as left allocated.
  const auto has = [&](const std::string& what) {
    return std::ranges::any_of(kept, [&](const auto& entry) { return entry.second.block.what == what; });
  };
  for (const auto& [address, made] : made_) {
    if (kept.contains(address)) continue;
    const allocation& block = allocations.at(address);
    const host::bytes contents = bytes_at(address, block.size);
    // After a successful start, the region was already found through the entry point. Here it is
    // the one that a failed boot leaves behind, known by its memory type.
    if (block.type == loader_code && block.pages && !entered && !has("the kernel's region")) {
      kept.emplace(address, ledger_entry{{loader_code, true, kernel_region_bytes(), "the kernel's region"},
                                         ending::kernel});
    } else if (block.pages && block.size == TRAMPOLINE_SIZE && !has("the paging trampoline") &&
               std::all_of(contents.begin() + TRAMPOLINE_CODE, contents.begin() + PAGE_SIZE,
                           [](u8 b) { return b == NOP; })) {
      kept.emplace(address, ledger_entry{{loader_data, true, TRAMPOLINE_SIZE, "the paging trampoline"},
                                         ending::options});
    } else if (!block.pages && !has("the unused e820 room") &&
               block.size == e820_room_for(made.descriptors) &&
               std::ranges::all_of(contents, [](u8 b) { return b == RUBBISH; })) {
      kept.emplace(address,
                   ledger_entry{{loader_data, false, block.size, "the unused e820 room"}, ending::gathered});
    }
  }
}

// Checks each block that the stub made or was handed to free against what the end of its boot or step keeps:
// kept blocks have the type and size that tell the kernel how it may reuse them, and everything else is given
// back, whether the boot went on or not.
void firmware::check_ledger(const std::map<u64, ledger_entry>& kept, ending reached,
                            const std::string& place) {
  ledger_kept.clear();
  // First the expected blocks: each must still be held, must already be due at the point where the
  // boot ended, and must have the right shape. Then the reverse: each block still held must be an
  // expected one.
  for (const auto& [address, entry] : kept) {
    const kept_block& expected = entry.block;
    const auto found = allocations.find(address);
    // A block that the stub did not make may be the loader's, which is in order unless the entry
    // is required. Having freed it is a fault in either case.
    if (!made_.contains(address)) {
      if (given_back_.contains(address))
        ledger_faults.push_back(expected.what + " was given back");
      else if (entry.required && reached >= entry.from)
        ledger_faults.push_back(expected.what + " is not a block of the stub's");
      continue;
    }
    if (reached < entry.from)
      ledger_faults.push_back(expected.what +
                              " stays, although the boot ended where it is not yet made or given back");
    else if (!fits(found->second, expected))
      ledger_faults.push_back(expected.what + " is " +
                              shape(found->second.type, found->second.pages, found->second.size) + ", not " +
                              shape(expected.type, expected.pages, expected.size));
    else
      ledger_kept.push_back(expected.what);
  }
  for (const auto& [address, made] : made_)
    if (!kept.contains(address)) {
      const allocation& block = allocations.at(address);
      // The call's number and trace line lead to the place in the stub where the leak began.
      ledger_faults.push_back("left allocated: " + shape(block.type, block.pages, block.size) +
                              " from call " + std::to_string(made.call) + ", " + made.line);
    }
  const std::string where = place + " after " + std::to_string(calls.size()) + " calls: ";
  // The faults also go to the list that take_ledger_faults() returns, with a note of which boot or
  // step they belong to.
  for (const std::string& each : ledger_faults) unreported_ledger_faults().push_back(where + each);
}

void firmware::check_ledger(const outcome& end, boot_params* given) {
  // Has to come before kept_blocks(), which may add a fault of its own.
  ledger_faults.clear();
  // `read_only` holds the contents as they were when the memory was protected; any difference now
  // means a later write.
  for (const auto& [start, contents] : read_only)
    if (bytes_at(start, contents.size()) != contents)
      ledger_faults.push_back("memory at " + host::hex(start) + " was written after it was made read-only");
  const ending at = reached(end);
  const std::map<u64, ledger_entry> kept = kept_blocks(end, given);
  if (at == ending::left && table("800f683f-d08b-423a-a293-965c3c6fe2b4") == 0)
    ledger_faults.emplace_back("the memory-map table is not installed");

  // These two are found by what they hold, so their absence shows only here.
  const auto has = [&](const std::string& what) {
    return std::ranges::any_of(kept, [&](const auto& entry) { return entry.second.block.what == what; });
  };
  if (at >= ending::kernel && end.kind != outcome::entered_kernel && !has("the kernel's region"))
    ledger_faults.emplace_back("the kernel's region is missing");
  // Asked for only where a trampoline is needed: a 64-bit stub on a processor that offers
  // five-level paging.
  if (at >= ending::options && word == 8 && offers_five_levels() && !has("the paging trampoline"))
    ledger_faults.emplace_back("the paging trampoline is missing");
  // The paging switch passes through 32-bit code, so the last byte of the trampoline must be
  // within reach of a 32-bit address.
  for (const auto& [address, entry] : kept)
    if (entry.block.what == "the paging trampoline" && address + TRAMPOLINE_SIZE - 1 > U32_MAX)
      ledger_faults.emplace_back("the paging trampoline lies above 4 GiB");

  const std::string boot = end.kind == outcome::entered_kernel ? "a boot that entered the kernel"
                           : end.kind == outcome::exited ? "a boot that exited with " + host::hex(end.status)
                                                         : std::string("a boot that halted");
  check_ledger(kept, at, boot);
}

}  // namespace boot::fake

namespace boot::arch {

u64 call_firmware64(u64 function, u64 a1, u64 a2, u64 a3, u64 a4, u64 a5) {
  // Five words are passed on whatever the service takes; call() reads only as many as its
  // signature asks for.
  return fake::the_firmware->call(64, function, std::array{a1, a2, a3, a4, a5});
}

u32 call_firmware32(u32 function, u32 w1, u32 w2, u32 w3, u32 w4, u32 w5, u32 w6, u32 w7, u32 w8) {
  // Eight words, as a 64-bit argument takes up two of them.
  return fake::the_firmware->call(32, function, std::array<u64, 8>{w1, w2, w3, w4, w5, w6, w7, w8});
}

void enter_kernel(u64 entry, u64 params) {
  fake::the_firmware->trace.emplace_back("enter kernel");
  // Like the real jump to the kernel, this does not return. The exception carries the entry point
  // and the block to boot(), which checks that the boot services are gone and then goes through
  // the ledger.
  throw fake::outcome{fake::outcome::entered_kernel, EFI_SUCCESS, entry, pointer_to<boot_params>(params)};
}

}  // namespace boot::arch
