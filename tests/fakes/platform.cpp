// The model of a confidential guest's platform. Its numbers are those of the vendors' documents.
#include "tests/fakes/platform.h"

#include <algorithm>
#include <bit>
#include <utility>

namespace boot::fake {
namespace {

// Bits 12 to 51, where page table entries and page-state requests keep the frame address.
constexpr u64 FRAME_BITS = 0x000ffffffffff000;

constexpr u64 EXIT_CPUID = 0x72, EXIT_IOIO = 0x7b, EXIT_PAGE_STATE = 0x80000010, EXIT_TERMINATE = 0x8000fffe;
// Bit 2 of the first information field of a port I/O event.
constexpr u64 IOIO_STRING = 4;
constexpr u64 SVSM_INCOMPLETE = 0x80000000;

// A broken rule throws instead of giving the guest an error status, so that the guest's own error
// handling cannot hide it.
void require(bool condition, const std::string& otherwise) {
  if (!condition) throw refused(otherwise);
}

// Any code but 0 counts as large here, so callers must refuse codes above 1 themselves.
u64 rmp_size(u64 size_code) { return size_code == 0 ? PAGE_SIZE : LARGE_PAGE_SIZE; }

// The bus is 8 bits wide.
u64 read_port(u16 port, u64 size) {
  // The bytes come from successive ports, the lowest first: two bytes at 0x3f8 take the low half
  // from 0x3f8 and the high half from 0x3f9.
  u64 value = 0;
  for (u64 i = 0; i < size; i++) value |= u64{arch::in8(port + i)} << 8 * i;
  return value;
}

void write_port(u16 port, u64 size, u64 value) {
  // One byte with the value 0x141 is refused, because the 1 above the byte would be shown as well.
  require(value >> 8 * size == 0, "port output shows the hypervisor more than the data");
  for (u64 i = 0; i < size; i++) arch::out8(value >> 8 * i, port + i);
}

void serve_port_io(const ghcb_view& request, ghcb_view& answer) {
  // Bit 0 is the direction, bit 2 marks string I/O, bits 4 to 6 give the size and bits 16 to 31
  // the port. 0x03f80010 writes one byte from RAX to port 0x3f8.
  const u64 info = request[ghcb_view::INFO_1];
  const u16 port = info >> 16;
  const u64 size = info >> 4 & 7;
  const bool in = (info & 1) != 0;
  // One bit stands for each size, and its value is the number of bytes, so 0, 3, 5, 6 and 7 are
  // malformed.
  require(size == 1 || size == 2 || size == 4, "port I/O without exactly one data size");
  if ((info & 4) == 0) {
    if (in) return answer.set(ghcb_view::RAX, read_port(port, size));
    return write_port(port, size, request[ghcb_view::RAX]);
  }
  const u64 count = request[ghcb_view::INFO_2];
  // Dividing the buffer size, not multiplying the count, keeps a huge count from overflowing.
  require(count <= ghcb_view::BUFFER_SIZE / size, "string I/O beyond the shared buffer");
  for (u64 i = 0; i < count; i++) {
    // The answer starts as a copy of the request, so output data is found in its buffer too.
    u8* element = &answer.bytes[ghcb_view::BUFFER + i * size];
    u64 value = in ? read_port(port, size) : 0;
    if (in) {
      std::copy_n(host::record_bytes(value).data(), size, element);
    } else {
      std::copy_n(element, size, reinterpret_cast<u8*>(&value));
      write_port(port, size, value);
    }
  }
}

void serve_cpuid(const ghcb_view& request, ghcb_view& answer) {
  // Bit 0 of XCR0, the x87 state, is set on every processor.
  require((request[ghcb_view::XCR0] & 1) != 0, "an impossible XCR0");
  const auto [eax, ebx, ecx, edx] = cpu().leaf(request[ghcb_view::RAX], request[ghcb_view::RCX]);
  answer.set(ghcb_view::RAX, eax);
  answer.set(ghcb_view::RBX, ebx);
  answer.set(ghcb_view::RCX, ecx);
  answer.set(ghcb_view::RDX, edx);
}

// A field is given by its byte offset and marked by the number of its 8-byte word: offset 0x10 is
// mark 2. `offsets_of` goes the other way for messages.
ghcb_view::marks marks_of(std::initializer_list<ghcb_view::field> fields) {
  ghcb_view::marks all;
  for (const ghcb_view::field each : fields) all.set(each / 8);
  return all;
}

std::string offsets_of(const ghcb_view::marks& fields) {
  std::string all;
  for (size_t n = 0; n < fields.size(); n++)
    if (fields.test(n)) all += " " + host::hex(8 * n);
  return all;
}

// The fields that a request for the event marks valid: the three of every event, and those its inputs take.
ghcb_view::marks marks_taken(u64 exit_code, u64 info_1) {
  ghcb_view::marks taken = marks_of({ghcb_view::EXIT_CODE, ghcb_view::INFO_1, ghcb_view::INFO_2});
  if (exit_code == EXIT_CPUID) taken |= marks_of({ghcb_view::RAX, ghcb_view::RCX, ghcb_view::XCR0});
  if (exit_code == EXIT_IOIO)
    taken |= marks_of({(info_1 & IOIO_STRING) != 0 ? ghcb_view::SCRATCH : ghcb_view::RAX});
  if (exit_code == EXIT_PAGE_STATE) taken |= marks_of({ghcb_view::SCRATCH});
  return taken;
}

// The VMM may change any register that it is shown, and it answers in R10 and R11.
constexpr std::pair<unsigned, u64 tdx_module_args::*> SHOWN_REGISTERS[] = {
    {2, &tdx_module_args::rdx},  {3, &tdx_module_args::rbx},  {6, &tdx_module_args::rsi},
    {7, &tdx_module_args::rdi},  {8, &tdx_module_args::r8},   {9, &tdx_module_args::r9},
    {12, &tdx_module_args::r12}, {13, &tdx_module_args::r13}, {14, &tdx_module_args::r14},
    {15, &tdx_module_args::r15}};
// Put where the guest must not rely on a value, so that code which does so goes visibly wrong.
constexpr u64 SCRIBBLE = 0xbad0bad0bad0bad0;

void serve_tdx_port_io(tdx_module_args& args) {
  // The TDX module shows the VMM neither RAX, RCX nor RSP, and knows no register beyond R15.
  require(args.rcx >> 16 == 0 && (args.rcx & 0x13) == 0, "a bad mask of shown registers");
  // Bits 10 to 15 stand for R10 to R15, which carry the call and its answer.
  require((args.rcx & 0xfc00) == 0xfc00, "the VMM is not shown the registers of port I/O");
  require(args.r10 == 0 && args.r11 == 30, "an unknown hypercall");
  // R12 is the size, R13 the direction with 1 for a write, R14 the port and R15 the data.
  require((args.r12 == 1 || args.r12 == 2 || args.r12 == 4) && args.r13 <= 1, "malformed port I/O");
  // Kept apart, because the loop below may overwrite R12. In R11, a one-byte read of 0x41 gives
  // 0xd0bad0bad0bad041, so the guest has to cut the value to its size.
  const u64 size = args.r12;
  if (args.r13 == 1) write_port(args.r14, size, args.r15);
  // Only the bytes of the access are the data that was read.
  args.r11 = (SCRIBBLE << 8 * size) | (args.r13 == 0 ? read_port(args.r14, size) : 0);
  // R10 is not in the table and keeps the 0 required above, which reports success.
  for (const auto& [shown, member] : SHOWN_REGISTERS)
    if ((args.rcx & bit(shown)) != 0) args.*member = SCRIBBLE;
}

}  // namespace

// Reading a field insists on its valid mark. The mark for offset 0x88, word 17, is bit 1 of byte 2
// in the bitmap.
u64 ghcb_view::operator[](field which) const {
  require((bytes[VALID_BITMAP + which / 64] >> which / 8 % 8 & 1) != 0,
          "the GHCB field at " + host::hex(which) + " is not marked valid");
  return load<u64>(&bytes[which]);
}

void ghcb_view::set(field which, u64 value) {
  store(&bytes[which], value);
  bytes[VALID_BITMAP + which / 64] |= bit(which / 8 % 8);
}

// Marks a field without touching its value, whereas `set` does both.
void ghcb_view::mark(field which) { bytes[VALID_BITMAP + which / 64] |= bit(which / 8 % 8); }

// Clears the mark and leaves the value in the page.
void ghcb_view::withhold(field which) { bytes[VALID_BITMAP + which / 64] &= ~bit(which / 8 % 8); }

ghcb_view::marks ghcb_view::marked() const {
  marks all;
  for (size_t n = 0; n < all.size(); n++) all[n] = (bytes[VALID_BITMAP + n / 8] >> n % 8 & 1) != 0;
  return all;
}

// Rewrites the whole bitmap, so marks outside `fields` are cleared; the values stay.
void ghcb_view::mark_only(const marks& fields) {
  for (size_t n = 0; n < fields.size(); n++)
    if (fields[n])
      bytes[VALID_BITMAP + n / 8] |= bit(n % 8);
    else
      bytes[VALID_BITMAP + n / 8] &= ~bit(n % 8);
}

// `from_` maps the start of each run to its state, and the run lasts until the next key;
// neighbours of equal state are merged. With all memory shared, making 0x1000 to 0x3000 pending
// adds the keys 0x1000 and 0x3000. Doing the same for 0x3000 to 0x4000 then just moves the second
// key to 0x4000.
void page_states::set(u64 start, u64 end, page_state state) {
  // Read before the erasure, which may remove the key that gives the state from `end` on.
  const page_state behind = std::prev(from_.upper_bound(end))->second;
  from_.erase(from_.lower_bound(start), from_.upper_bound(end));
  // At 0 there is no earlier run to look at, and the key there must exist for the lookups to work.
  if (start == 0 || std::prev(from_.upper_bound(start))->second != state) from_[start] = state;
  if (behind != state) from_[end] = behind;
}

bool page_states::all(u64 start, u64 end, page_state state) const {
  // Starts with the run that contains `start`, which may begin before it.
  return std::all_of(std::prev(from_.upper_bound(start)), from_.lower_bound(end),
                     [&](const auto& run) { return run.second == state; });
}

platform::platform(guest_kind kind_of_guest, guest_memory& memory, unsigned cbit_position)
    : kind(kind_of_guest),
      encryption_bit(bit(cbit_position)),
      // Features 1 to 4 and 40 are others that a hypervisor may offer.
      hypervisor_features(0x1f | bit(40) | (kind == guest_kind::snp_under_svsm ? bit(5) : 0)),
      memory_(memory) {
  cpu().add_rdrand();
  // A TDX guest gets its own CPUID signature and none of the SEV leaves and registers set below.
  if (kind == guest_kind::tdx) {
    cpu().cpuid[{0x21, 0}] = {.ebx = fourcc("Inte"), .ecx = fourcc("    "), .edx = fourcc("lTDX")};
    return;
  }
  cpu().cpuid[{0x80000000, 0}].eax = 0x8000001f;
  // The low six bits of EBX are the position of the encryption bit: 51 gives 0x73 with the bit
  // above them.
  cpu().cpuid[{0x8000001f, 0}] = {.eax = 0x1a, .ebx = 1 << 6 | cbit_position};
  // Bit 0 stands for SEV, bit 1 for SEV-ES and bit 2 for SEV-SNP, and each includes the ones
  // before.
  cpu().msrs[SEV_STATUS_MSR] = is_snp() ? 7 : hides_registers() ? 3 : 1;
  // The register must exist from the start, as `vmgexit` looks it up with `at`.
  if (hides_registers()) cpu().msrs[GHCB_MSR] = 0;
}

// Lays out the pointers to the secrets and CPUID pages, then those pages. The CPUID table is a
// snapshot of the processor's leaves, so a test has to change them before this call.
void platform::write_firmware_pages(u64 address) {
  host::bytes all(FIRMWARE_PAGES_SIZE);
  store(&all[0x00], fourcc("AMDE"));
  store<u16>(&all[0x04], 1);
  store(&all[0x08], address + SECRETS_PAGE);
  store<u32>(&all[0x10], PAGE_SIZE);
  store(&all[0x18], address + CPUID_PAGE);
  store<u32>(&all[0x20], PAGE_SIZE);

  store<u32>(&all[CPUID_PAGE], cpu().cpuid.size());
  // Entries of 48 bytes follow a 16-byte header: the two inputs, XCR0 at 0x08 and the four results
  // at 0x18.
  u8* entry = &all[CPUID_PAGE + 0x10];
  for (const auto& [inputs, result] : cpu().cpuid) {
    store(entry, inputs.first);
    store(entry + 0x04, inputs.second);
    store<u64>(entry + 0x08, inputs.first == 0xd ? 1 : 0);
    store(entry + 0x18, result);
    entry += 48;
  }

  if (kind == guest_kind::snp_under_svsm) {
    // Remembered for `run_svsm`, so under an SVSM this function has to run before the first call.
    calling_area_ = address + CALLING_AREA;
    store(&all[SECRETS_PAGE + 0x148], 2 * MIB);
    store(&all[SECRETS_PAGE + 0x150], calling_area_);
    all[SECRETS_PAGE + 0x15c] = guest_vmpl;
  }
  memory_.write(address, all);
}

void platform::leave_unaccepted(u64 start, u64 end) {
  // TDX memory is already private and lacks just the acceptance. SEV-SNP memory starts as shared
  // and needs a page-state change before it can be validated.
  pages.set(start, end, kind == guest_kind::tdx ? page_state::pending : page_state::shared);
}

// Walks the guest's page tables and returns the last entry reached, which may be one that is not
// present. Without page tables there is no value, and `require_mapping` then checks nothing.
std::optional<u64> platform::leaf_entry(u64 address) {
  const auto [top, five_levels] = memory_.page_tables();
  if (top == 0) return std::nullopt;
  // The present bit is added so that the loop enters the top table.
  u64 entry = top | 1;
  for (int shift = five_levels ? 48 : 39; shift >= 12 && (entry & 1) != 0; shift -= 9) {
    // The encryption bit is part of the entry but not of the table's address. Nine address bits
    // select the entry: at shift 21, the address 0x200000 gives index 1.
    entry = memory_.get<u64>((entry & FRAME_BITS & ~encryption_bit) + (address >> shift & 511) * 8);
    // Bit 7 marks a large page, so there is no further table to read.
    if (shift == 21 && (entry & 0x80) != 0) break;
  }
  return entry;
}

// A page that is not mapped yet will be mapped encrypted on its first touch.
void platform::require_mapping(u64 address, bool encrypted) {
  const std::optional<u64> entry = leaf_entry(address);
  if (!entry) return;
  // An entry that is not present counts as encrypted, so a page to be shared must be mapped before
  // it is used.
  require(((*entry & 1) == 0 || (*entry & encryption_bit) != 0) == encrypted,
          host::hex(address) + (encrypted ? " is not mapped encrypted" : " is not mapped unencrypted"));
}

// SEV_STATUS is read-only. A TDX guest may write none of the MSRs that the image knows: the TDX module holds
// EFER fixed, with long mode enabled, and answers a write with #GP; the others it leaves to the VMM through a
// #VE, which the image has no handler for.
void platform::wrmsr(u32 msr) const {
  require(msr != SEV_STATUS_MSR, "a write of the read-only SEV_STATUS");
  if (kind != guest_kind::tdx) return;
  require(msr != EFER_MSR, "a write of EFER, which a TDX guest may not change");
  throw refused("WRMSR " + host::hex(msr) + " in a TDX guest, which raises #VE");
}

void platform::vmgexit(arch::svsm_registers& registers) {
  require(hides_registers(), "VMGEXIT outside an SEV-ES guest");
  u64& msr = cpu().msrs.at(GHCB_MSR);
  // Copied, because the answer overwrites the register.
  const u64 request = msr;
  // A page-aligned value is the address of a GHCB page. Otherwise the low 12 bits hold a request
  // that is answered in the register itself.
  if (is_aligned(request, PAGE_SIZE)) return serve_page_request(request, registers);
  msr_requests.push_back(request);
  msr = serve_msr_request(request, registers);
  if (tamper_with_msr) tamper_with_msr(request, msr);
}

u64 platform::serve_msr_request(u64 request, arch::svsm_registers& registers) {
  const auto reserved = [&](u64 bits) {
    require((request & bits) == 0, "reserved bits in the request " + host::hex(request));
  };
  switch (request & 0xfff) {
    case 0x002:  // with the encryption bit's position in bits 24-31, as the GHCB standard has it
      reserved(~u64{0xfff});
      // Versions 1 to 2 and an encryption bit at 51 give 0x0002000133000001.
      return u64{highest_version} << 48 | u64{lowest_version} << 32 |
             u64{static_cast<u32>(std::countr_zero(encryption_bit))} << 24 | 0x001;
    case 0x004: {
      reserved(0x3ffff000);
      const auto [eax, ebx, ecx, edx] = cpu().leaf(high32(request), 0);
      // Bits 30 and 31 choose the register. 0x8000001f40000004 asks for EBX of leaf 0x8000001f,
      // and the answer has the value in its high half and 0x40000005 in the low one.
      return join64(std::array{eax, ebx, ecx, edx}[request >> 30 & 3], (request & 0xc0000000) | 0x005);
    }
    case 0x012:
      require(is_snp(), "a GHCB registration outside an SEV-SNP guest");
      // Leaves the page address, which later page requests must match.
      registered_ghcb_ = request - 0x012;
      return request + 1;
    case 0x014:
      reserved(0xffULL << 56);
      // The operation is in bits 52 to 55; the bits above were just found to be zero.
      change_page_state(request & FRAME_BITS, PAGE_SIZE, request >> 52);
      return 0x015;
    case 0x016:
      reserved(~u64{0xfff});
      run_svsm(registers);
      return 0x017;
    case 0x080: reserved(~u64{0xfff}); return hypervisor_features << 12 | 0x081;
    case 0x100:
      reserved(~u64{0xffffff});
      // The reason set comes first, then the code: 0x21100 is set 1, code 2.
      terminated = {request >> 12 & 0xf, request >> 16};
      return request;
    default: throw refused("an unknown request: " + host::hex(request));
  }
}

void platform::serve_page_request(u64 address, arch::svsm_registers& registers) {
  require(address != 0, "VMGEXIT without a GHCB");
  require_mapping(address, false);
  if (is_snp()) {
    require(address == registered_ghcb_, "the GHCB is not the registered one");
    require(pages.all(address, address + PAGE_SIZE, page_state::shared), "the GHCB is a private page");
  }
  // A copy, so that the request stays as it was sent while the answer is built.
  const auto request = memory_.get<ghcb_view>(address);
  page_requests.push_back(request);
  const u64 exit_code = request[ghcb_view::EXIT_CODE];
  const u64 info_1 = request[ghcb_view::INFO_1], info_2 = request[ghcb_view::INFO_2];
  require_marks(request, exit_code, info_1);
  // Termination gets no answer, and the page stays as the guest left it.
  if (exit_code == EXIT_TERMINATE) {
    terminated = {info_1 & 0xf, info_1 >> 4, info_2};
    return;
  }
  const u16 version = load<u16>(&request.bytes[0xffa]);
  // The version is at 0xffa and the usage at 0xffc. SEV-SNP requires version 2 or later.
  require(version >= lowest_version && version <= highest_version && (version >= 2 || !is_snp()) &&
              load<u32>(&request.bytes[0xffc]) == 0,
          "a GHCB of a version that was not offered, or of an unknown usage");
  if (exit_code == EXIT_PAGE_STATE || (exit_code == EXIT_IOIO && (info_1 & IOIO_STRING) != 0))
    require(request[ghcb_view::SCRATCH] == address + ghcb_view::BUFFER, "the buffer is not the shared one");
  if (exit_code != EXIT_IOIO) require(info_1 == 0 && info_2 == 0, "arguments for an event that takes none");

  // Registers that the event does not answer keep the guest's own values.
  ghcb_view answer = request;
  // The styles of marking take turns, one per exchange, so the list must not be empty.
  const answer_marks marking = answer_marking.at(page_exchanges_++ % answer_marking.size());
  // This clears marks, not values. The event's outputs are marked again as `serve_event` sets
  // them.
  if (marking != answer_marks::request_and_outputs) answer.mark_only({});
  if (marking == answer_marks::every_register)
    for (const ghcb_view::field each : {ghcb_view::RAX, ghcb_view::RBX, ghcb_view::RCX, ghcb_view::RDX})
      answer.mark(each);
  // Zeros in both fields report success.
  answer.set(ghcb_view::INFO_1, 0);
  answer.set(ghcb_view::INFO_2, 0);
  serve_event(request, answer, registers);
  if (tamper_with_page) tamper_with_page(exit_code, answer);
  const u8* header = &answer.bytes[ghcb_view::BUFFER];
  // The change is unfinished while the current entry is not past the last, so the guest may ask
  // again with the marks it found here.
  if (exit_code == EXIT_PAGE_STATE && load<u16>(header) <= load<u16>(header + 2))
    left_marked_ = answer.marked();
  memory_.put(address, answer);
}

// Every fresh exchange begins with a cleared bitmap, so a mark beyond the event's inputs is one left from an
// earlier exchange, and a hypervisor may act on the stale field. Only a page-state change that goes on may
// carry what the answer to its last part marked.
void platform::require_marks(const ghcb_view& request, u64 exit_code, u64 info_1) {
  const ghcb_view::marks taken = marks_taken(exit_code, info_1);
  // Taken and cleared at once, so the marks are excused for the very next request and no longer.
  const ghcb_view::marks carried = std::exchange(left_marked_, {});
  const ghcb_view::marks marked = request.marked();
  const std::string event = "a request for the event " + host::hex(exit_code);
  require((marked & taken) == taken, event + " leaves unmarked:" + offsets_of(taken & ~marked));
  const ghcb_view::marks stale =
      marked & ~taken & ~(exit_code == EXIT_PAGE_STATE ? carried : ghcb_view::marks{});
  require(stale.none(), event + " marks as valid:" + offsets_of(stale));
}

void platform::serve_event(const ghcb_view& request, ghcb_view& answer, arch::svsm_registers& registers) {
  switch (request[ghcb_view::EXIT_CODE]) {
    // This event returns a value in RCX on top of the time stamp that both events give.
    case 0x87: answer.set(ghcb_view::RCX, 7); [[fallthrough]];
    case 0x6e:
      answer.set(ghcb_view::RAX, low32(cpu().time_stamp));
      return answer.set(ghcb_view::RDX, high32(cpu().time_stamp));
    case EXIT_CPUID: return serve_cpuid(request, answer);
    case EXIT_IOIO: return serve_port_io(request, answer);
    case EXIT_PAGE_STATE: return change_page_states(answer);
    case 0x80000018: return run_svsm(registers);
    default: throw refused("an unknown event: " + host::hex(request[ghcb_view::EXIT_CODE]));
  }
}

void platform::change_page_states(ghcb_view& answer) {
  u8* header = &answer.bytes[ghcb_view::BUFFER];
  u16 current = load<u16>(header);
  const u16 last = load<u16>(header + 2);
  // The header is 8 bytes: the current entry, the last entry and a reserved word. It leaves room
  // for 253 entries of 8 bytes in 2032 bytes.
  require(current <= last && last < 253 && load<u32>(header + 4) == 0, "a malformed page-state request");
  // A stall answers without progress, so the guest has to repeat the request.
  if (page_state_stalls != 0) {
    page_state_stalls--;
    return;
  }
  // With entries 0 to 4 and two per exit, the guest finds the current entry at 2, then 4, then 5,
  // which is past the last and ends the change.
  for (unsigned done = 0; current <= last && done < page_state_entries_per_exit; done++, current++) {
    const u64 entry = load<u64>(header + 8 + 8 * current);
    require((entry & 0xfff) == 0 && entry >> 57 == 0, "a malformed page-state entry");
    // Bit 56 is the page size and bits 52 to 55 are the operation.
    change_page_state(entry & FRAME_BITS, rmp_size(entry >> 56), entry >> 52 & 0xf);
  }
  store(header, current);
}

void platform::change_page_state(u64 address, u64 size, u64 operation) {
  require(is_snp() && is_aligned(address, size) && (operation == 1 || operation == 2),
          "an impossible page-state change");
  // Operation 1 makes memory private. A range that is wholly shared changes in one step, without
  // the walk over its pages.
  if (operation == 1 && pages.all(address, address + size, page_state::shared))
    return pages.set(address, address + size, page_state::pending);
  for (u64 page = address; page < address + size; page += PAGE_SIZE) {
    const bool usable = is_accepted(page, page + PAGE_SIZE);
    // Operation 2 makes a page shared, and its validation has to be withdrawn first. Operation 1
    // leaves a validated page as it is.
    require(operation == 1 || !usable, host::hex(page) + " is given away while it is validated");
    if (!usable) pages.set(page, page + PAGE_SIZE, operation == 1 ? page_state::pending : page_state::shared);
  }
}

// A page of the other size is refused with a size mismatch, whichever size was asked for.
bool platform::fits_backing(u64 address, u64 size) const {
  // A small page conflicts with memory backed by large ones, and a larger page with memory backed
  // by small ones.
  const std::vector<memory_range>& other = size == PAGE_SIZE ? backed_by_large_pages : backed_by_small_pages;
  return std::none_of(other.begin(), other.end(), [&](memory_range each) {
    return each.overlaps({address, size});
  });
}

arch::pvalidate_result platform::change_validation(u64 address, u64 size_code, bool validate) {
  const u64 size = rmp_size(size_code), end = address + size;
  // Logged before the checks, so refused attempts are listed too.
  page_operations.push_back({address, size, validate});
  // Returns a status and whether nothing changed. Status 1 is a bad argument and 6 a size
  // mismatch, after which the guest can try the other size.
  if (size_code > 1 || !is_aligned(address, size)) return {1, false};
  if (!fits_backing(address, size)) return {6, false};
  const page_state wanted = validate ? page_state::usable : page_state::pending;
  // Repeating a validation succeeds but says so. A range in mixed states matches neither this test
  // nor the next and throws.
  if (pages.all(address, end, wanted)) return {0, true};
  require(pages.all(address, end, validate ? page_state::pending : page_state::usable),
          "validation of " + host::hex(address) + ", which is not private");
  pages.set(address, end, wanted);
  return {0, false};
}

arch::pvalidate_result platform::pvalidate(u64 address, u64 size_code, bool validate) {
  // Under an SVSM the guest has to ask for this through `run_svsm`.
  require(kind == guest_kind::snp, "PVALIDATE outside VMPL0 of an SEV-SNP guest");
  require_mapping(address, true);
  return change_validation(address, size_code, validate);
}

u32 platform::rmpadjust(u64 address, u64 size_code, u64 attributes) {
  require(is_snp(), "RMPADJUST outside an SEV-SNP guest");
  require(size_code == 0 && is_aligned(address, PAGE_SIZE) && is_accepted(address, address + PAGE_SIZE),
          "RMPADJUST of anything but one validated page");
  const u64 own_level = kind == guest_kind::snp ? 0 : guest_vmpl;
  // The target level must be less privileged than the guest's own. Target 1 works at level 0 but
  // gives 2 at level 1 or above, which tells a guest whether it runs at level 0.
  return (attributes & 0xff) > own_level ? 0 : 2;
}

void platform::run_svsm(arch::svsm_registers& registers) {
  require(kind == guest_kind::snp_under_svsm, "there is no SVSM");
  require((cpu().flags & bit(9)) == 0, "an SVSM call with interrupts on");
  // The pending byte stays set, which shows the guest that its call was not taken.
  if (!runs_svsm) return;
  require(memory_.get<u8>(calling_area_) == 1, "the SVSM finds no call pending");
  require(registers.rax == 1 && registers.rcx == calling_area_ + 8, "an unknown SVSM call");
  // Clearing the byte tells the guest that the call was handled.
  memory_.put<u8>(calling_area_, 0);
  svsm_calls++;
  if (svsm_excuses.empty()) {
    registers.rax = svsm_pvalidate(registers.rcx);
  } else {
    // Excuses are given before real work: such a call validates nothing, and the guest may repeat
    // it.
    registers.rax = svsm_excuses.front();
    svsm_excuses.pop_front();
  }
  // Comes after the request was served, since that needs the address in RCX.
  registers.rcx = registers.rdx = registers.r8 = registers.r9 = 0xbad0bad0bad0bad0;
  if (tamper_with_svsm) tamper_with_svsm(registers.rax);
}

u64 platform::svsm_pvalidate(u64 request) {
  const host::bytes all = memory_.read(request, PAGE_SIZE - 8);
  const u16 count = load<u16>(all.data());
  u16 next = load<u16>(&all[2]);
  // 510 entries of 8 bytes after the 8-byte header fill the rest of the page exactly.
  require(next < count && count <= 510, "a malformed request to the SVSM");
  svsm_entries.push_back(count);
  u64 result = 0;
  // With five entries and two per call, the answers are incomplete with `next` at 2, incomplete
  // with 4, then 0 with 5.
  for (unsigned done = 0; next < count && result == 0; done++) {
    if (done == svsm_entries_per_call) {
      result = SVSM_INCOMPLETE;
      break;
    }
    const u64 entry = load<u64>(&all[8 + 8 * next]);
    // Bits 0 and 1 are the page size and bit 2 asks for validation. Bit 3 accepts a page that is
    // already in the wanted state.
    const auto [status, unchanged] = change_validation(entry & ~u64{0xfff}, entry & 3, (entry & 4) != 0);
    // A size mismatch, 6, becomes 0x80001006.
    result = status != 0 ? 0x80001000 + status : unchanged && (entry & 8) == 0 ? 0x80001010 : 0;
    if (result == 0) next++;
  }
  // Written back on failure as well; `next` then points at the entry that failed.
  memory_.put(request + 2, next);
  return result;
}

u64 platform::accept_tdx_page(u64 rcx) {
  // The low three bits are the level, with nine more address bits for each: 0 is 4 KiB, 1 is 2 MiB
  // and 2 is 1 GiB.
  const u64 address = rcx & ~u64{7}, size = PAGE_SIZE << 9 * (rcx & 7);
  require((rcx & 7) <= 2 && is_aligned(address, size), "a malformed TDX acceptance");
  page_operations.push_back({address, size});
  if (!fits_backing(address, size)) return 0xc0000b0b00000001;
  // Unless the whole range is pending, the guest gets a status here and not an exception.
  if (!pages.all(address, address + size, page_state::pending)) return 0x00000b0a00000000;
  pages.set(address, address + size, page_state::usable);
  return 0;
}

u64 platform::tdcall(u64 leaf, tdx_module_args& args) {
  require(kind == guest_kind::tdx, "TDCALL outside a TDX guest");
  require(leaf == 0 || leaf == 6, "an unknown TDCALL leaf");
  u64 status = 0;
  if (leaf == 0) {
    // Logged first, because serving the call overwrites the registers.
    hypercalls.push_back(args);
    serve_tdx_port_io(args);
  } else {
    status = accept_tdx_page(args.rcx);
  }
  if (tamper_with_tdcall) tamper_with_tdcall(status, args);
  return status;
}

}  // namespace boot::fake
