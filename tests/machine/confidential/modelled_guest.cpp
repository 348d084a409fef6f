// The shipped file in QEMU as a confidential guest.
#include "tests/machine/confidential/modelled_guest.h"

#include <algorithm>
#include <iterator>
#include <sstream>

namespace boot::test {
namespace {

using fake::cpu;
using fake::guest_kind;

constexpr u64 LOADED_AT = MIB;
constexpr u64 OUTPUT = 16 * MIB;

// What the firmware would have left, out of the kernel's reach.
constexpr u64 BLOB_NODE = 190 * MIB;
constexpr u64 SYSTEM_TABLE = 192 * MIB;
constexpr u64 UNACCEPTED_TABLE = 194 * MIB;

constexpr u32 CODE64_SELECTOR = 0x10;

constexpr u64 VECTOR_VC = 29;

constexpr u64 LONGEST_INSTRUCTION = 15;

// Farther than this from the symbol before it, an instruction is not looked for from there.
constexpr u64 LONGEST_FUNCTION = 64 * KIB;

// It runs the copy of the paging trampoline that it is given.
constexpr const char* CALL_TRAMPOLINE = "_ZN4boot4arch15call_trampolineEmm";

guest_kind on_a_fresh_processor(guest_kind kind) {
  fake::reset_machine();
  cpu().add_five_levels();
  return kind;
}

// Where `pattern` occurs in `range` of the image. It need not begin an instruction: then it is never reached.
std::vector<u64> occurrences(const host::elf_file& image, memory_range range, const host::bytes& pattern) {
  std::vector<u64> found;
  for (const char* name : {".head", ".text"}) {
    const host::elf_section& section = *image.find_section(name);
    const host::byte_span code = image.contents(section);
    for (u64 i = 0; i + pattern.size() <= code.size(); i++)
      if (range.overlaps({section.sh_addr + i, 1}) &&
          std::ranges::equal(pattern, code.subspan(i, pattern.size())))
        found.push_back(section.sh_addr + i);
  }
  return found;
}

}  // namespace

modelled_guest::modelled_guest(guest_kind kind, const std::string& road, const std::string& cmdline,
                               unsigned cbit_position)
    : platform(on_a_fresh_processor(kind), *this, cbit_position),
      machine({.road = road,
               .cmdline = cmdline + " mem=128M",
               .qemu_options = {"-S", "-gdb", "unix:" + (folder_ / "gdb").string() + ",server=on,wait=off"}}),
      unsteady_(std::getenv(UNSTEADY_STUB)
                    ? std::make_unique<unsteady_stub>(folder_ / "unsteady", folder_ / "gdb")
                    : nullptr),
      stub_(machine, folder_ / (unsteady_ ? "unsteady" : "gdb")) {
  const u64 entry = LOADED_AT + (road == "entry64" ? 0x200 : 0);
  stub_.set_breakpoint(entry);
  stub_.resume();
  read_registers();
  if (registers.rip != entry) throw host::failure("the guest did not stop at its entry");
  params_ = registers.rsi;
  // The TDX module holds long mode enabled from the guest's first instruction on.
  if (kind == guest_kind::tdx)
    stub_.write_register(gdb_stub::EFER, stub_.read_register(gdb_stub::EFER) | fake::EFER_LME);
  copy_ = OUTPUT + get<boot_params>(params_).hdr.init_size - image_.symbol_value("_end");
  carry_out();
  step();
  if (platform.is_snp()) hand_over_blob();

  find_sites();
  for (const auto& [offset, unused] : sites_)
    for (const u64 head : {LOADED_AT, copy_}) stub_.set_breakpoint(head + offset);
  for (const u64 call : {loaded(CALL_TRAMPOLINE), relocated(CALL_TRAMPOLINE)})
    stop_at(call, [this](const processor_state&) { watch_trampoline_copy(registers.rdi); });
}

void modelled_guest::hand_over_blob() {
  platform.write_firmware_pages(BLOB_ADDRESS);
  put(BLOB_NODE, std::array<u32, 5>{0, 0, 7, 4, BLOB_ADDRESS});
  put(params_ + offsetof(boot_params, hdr.setup_data), BLOB_NODE);
}

void modelled_guest::find_sites() {
  const auto add = [&](instruction what, const host::bytes& pattern, memory_range range = {0, U64_MAX}) {
    for (const u64 offset : occurrences(image_, range, pattern))
      sites_[offset] = {what, static_cast<u8>(pattern.size())};
  };
  add(instruction::cpuid, {0x0f, 0xa2});
  add(instruction::rdtsc, {0x0f, 0x31});
  add(instruction::rdrand_eax, {0x0f, 0xc7, 0xf0});
  add(instruction::rdrand_edx, {0x0f, 0xc7, 0xf2});
  add(instruction::rdrand_rdx, {0x48, 0x0f, 0xc7, 0xf2});
  add(instruction::rdmsr, {0x0f, 0x32});
  add(instruction::wrmsr, {0x0f, 0x30});
  add(instruction::vmgexit, {0xf3, 0x0f, 0x01, 0xd9});
  add(instruction::pvalidate, {0xf2, 0x0f, 0x01, 0xff});
  add(instruction::rmpadjust, {0xf3, 0x0f, 0x01, 0xfe});
  add(instruction::tdcall, {0x66, 0x0f, 0x01, 0xcc});
  add(instruction::halt, {0xf4, 0xeb});

  for (const host::elf_symbol& symbol : image_.symbols()) {
    const unsigned type = GELF_ST_TYPE(symbol.st_info);
    if (type != STT_SECTION && type != STT_FILE) code_symbols_.insert(symbol.st_value);
  }

  // QEMU crawls through pages that hold a breakpoint, so these short patterns are sought only where they
  // belong.
  for (const host::elf_symbol& symbol : image_.symbols())
    if (symbol.name.starts_with("_ZN4boot4arch"))
      for (const host::bytes& pattern : {host::bytes{0xec}, {0xee}, {0x66, 0xef}})
        add(instruction::port_io, pattern, {symbol.st_value, symbol.st_size});

  // The paging switch runs a copy of its trampoline in low memory. Of what is watched, that holds only MSR
  // accesses.
  const u64 trampoline = image_.symbol_value("paging_switch_trampoline");
  const u64 size = image_.symbol_value("trampoline_jump_offset") - trampoline;
  for (const host::elf_section& section : image_.sections()) {
    if (trampoline < section.sh_addr || trampoline + size > section.sh_addr + section.sh_size) continue;
    const host::byte_span code = image_.contents(section).subspan(trampoline - section.sh_addr, size);
    for (const auto& [what, pattern] : {std::pair{instruction::rdmsr, host::bytes{0x0f, 0x32}},
                                        std::pair{instruction::wrmsr, host::bytes{0x0f, 0x30}}})
      for (u64 i = 0; i + pattern.size() <= code.size(); i++)
        if (std::ranges::equal(pattern, code.subspan(i, pattern.size())))
          trampoline_sites_[i] = {what, static_cast<u8>(pattern.size())};
  }
  if (trampoline_sites_.empty()) throw host::failure("the paging trampoline accesses no MSR");
}

// Called where the copy is about to run.
void modelled_guest::watch_trampoline_copy(u64 copy) {
  for (const auto& [offset, what] : trampoline_sites_) {
    stub_.set_breakpoint(copy + offset);
    copied_sites_[copy + offset] = what;
  }
}

const modelled_guest::site* modelled_guest::site_at(u64 address) const {
  if (const auto copied = copied_sites_.find(address); copied != copied_sites_.end()) return &copied->second;
  const auto found = sites_.find(address - running_copy());
  return found != sites_.end() ? &found->second : nullptr;
}

u64 modelled_guest::leave_unaccepted(memory_range range) {
  const u8 bitmap = bit(range.size / LARGE_PAGE_SIZE) - 1;
  write(UNACCEPTED_TABLE, fake::unaccepted_memory_table(range.start, LARGE_PAGE_SIZE, {bitmap}));
  write(SYSTEM_TABLE, fake::system_table(SYSTEM_TABLE, {{fake::UNACCEPTED_MEMORY_GUID, UNACCEPTED_TABLE}}));
  put(params_ + offsetof(boot_params, efi_info), std::array<u32, 2>{fourcc("EL64"), SYSTEM_TABLE});
  platform.leave_unaccepted(range.start, range.end());
  stub_.watch_accesses(unaccepted_ = range);
  return UNACCEPTED_TABLE + 24;
}

void modelled_guest::watch_cbit_checks() {
  // The 32-bit check writes the upper half last. The self-relocation is let past before the copy is watched.
  cbit_watches_.push_back({loaded("cbit_check_value") + 4, 4});
  stub_.watch_writes(cbit_watches_.back());
}

void modelled_guest::garble_cbit_checks() {
  watch_cbit_checks();
  garbles_ = true;
}

bool modelled_guest::wide() const { return registers.cs == CODE64_SELECTOR; }

std::optional<guest_instruction> modelled_guest::instruction_at(u64 address) {
  return guest_instruction::decode(read(address, LONGEST_INSTRUCTION), address, wide());
}

// Decoded from the image's symbol before `end`, the one that ends there; else each that could.
std::vector<guest_instruction> modelled_guest::instructions_ending_at(u64 end) {
  const u64 head = running_copy();
  const auto after = code_symbols_.lower_bound(end - head);
  if (end > head && after != code_symbols_.begin() && end - head - *std::prev(after) <= LONGEST_FUNCTION) {
    const u64 start = head + *std::prev(after);
    const host::bytes code = read(start, end - start);
    for (u64 done = 0; done < code.size();) {
      const auto each = guest_instruction::decode(host::byte_span(code).subspan(done), start + done, wide());
      if (!each) break;
      done += each->length;
      if (done == code.size()) return {*each};
    }
  }
  std::vector<guest_instruction> found;
  const host::bytes code = read(end - LONGEST_INSTRUCTION, LONGEST_INSTRUCTION);
  for (u64 length = 1; length <= LONGEST_INSTRUCTION; length++) {
    const auto each = guest_instruction::decode(host::byte_span(code).last(length), end - length, wide());
    if (each && each->length == length) found.push_back(*each);
  }
  return found;
}

// QEMU stops for a watched access once the instruction that made it has run: it is the one that ends here,
// or a string instruction here that has elements left. It may also stop for an access next to the watched
// bytes.
std::vector<guest_instruction> modelled_guest::touchers_before_stop() {
  std::vector<guest_instruction> touchers = instructions_ending_at(registers.rip);
  if (const auto here = instruction_at(registers.rip); here && here->repeats) touchers.push_back(*here);
  return touchers;
}

// Any store counts, whatever it writes: a platform faults on the store, not on a change of bytes. Memory not
// yet accepted faults on a read as well, however little of it is read.
void modelled_guest::notice(const std::vector<guest_instruction>& ran) {
  std::vector<memory_range> stored, touched;
  for (const guest_instruction& each : ran) {
    std::ranges::copy(each.stores(registers), back_inserter(stored));
    std::ranges::copy(each.accesses(registers), back_inserter(touched));
  }
  const auto reaches = [&](memory_range watched) {
    return std::ranges::any_of(stored, [&](memory_range each) { return each.overlaps(watched); });
  };
  if (std::ranges::any_of(cbit_watches_, reaches)) {
    const u64 value = running_copy() + image_.symbol_value("cbit_check_value");
    cbit_check_values.push_back(get<u64>(value));
    if (garbles_) put(value, cbit_check_values.back() ^ bit(63));
  }
  if (unaccepted_.size == 0) return;
  if (reaches(unaccepted_) && !platform.is_accepted(unaccepted_.start, unaccepted_.end()))
    throw fake::refused("a write to the output region before all of it is accepted");
  bool reached = false;
  for (const memory_range each : touched) {
    if (!each.overlaps(unaccepted_)) continue;
    reached = true;
    const u64 start = max(each.start, unaccepted_.start), end = min(each.end(), unaccepted_.end());
    if (!platform.is_accepted(start, end))
      throw fake::refused("a read of the output region at " + host::hex(start) + " before it is accepted");
  }
  if (reached && platform.is_accepted(unaccepted_.start, unaccepted_.end())) {
    stub_.watch_accesses(unaccepted_, false);
    unaccepted_ = {};
  }
}

u64 modelled_guest::loaded(std::string_view symbol) const { return LOADED_AT + image_.symbol_value(symbol); }

u64 modelled_guest::running_copy() const { return registers.rip >= copy_ ? copy_ : LOADED_AT; }

// A kernel may be unpacked over the old copy, so nothing there may be needed any more.
void modelled_guest::follow_relocation() {
  write(LOADED_AT, host::bytes(image_.symbol_value("_bss"), 0xcc));
  if (!cbit_watches_.empty()) {
    cbit_watches_.push_back({relocated("cbit_check_value"), 8});
    stub_.watch_writes(cbit_watches_.back());
  }
  carry_out();
  step();
}

// Every look at the processor after it ran tells whether it has left the state that the model last carried
// an instruction out from.
void modelled_guest::read_registers() {
  registers = stub_.registers();
  if (carried_out_from_ && registers != *carried_out_from_) carried_out_from_.reset();
}

void modelled_guest::write_registers() {
  stub_.set_registers(registers);
  if (carried_out_from_ && registers != *carried_out_from_) carried_out_from_.reset();
}

// An instruction carried out leaves the processor elsewhere, so a processor still or again in the state that
// the model carried one out from, without having been seen elsewhere in between, would run it twice: a
// request answered twice, a port written twice.
void modelled_guest::carry_out() {
  if (carried_out_from_ && registers == *carried_out_from_)
    throw host::failure("the instruction at " + host::hex(registers.rip) + " is carried out twice");
  carried_out_from_ = registers;
}

// Whatever the stub answers, what the stepped instruction stored is read from the instruction itself.
void modelled_guest::step() {
  const std::optional<guest_instruction> stepped = instruction_at(registers.rip);
  const general_registers before = registers;
  stub_.step();
  read_registers();
  if (stepped && registers != before) notice({*stepped});
}

bool modelled_guest::run() {
  const u64 moved = relocated("relocated_entry");
  const u64 jump_into_kernel = copy_ + occurrences(image_, {moved - copy_, 0x100}, {0xff, 0xe0}).at(0);
  stub_.set_breakpoint(moved);
  stub_.set_breakpoint(jump_into_kernel);
  for (;;) {
    const general_registers left = registers;
    const stop reason = stub_.resume();
    read_registers();
    if (reason == stop::watched) {
      // A stop in the state that the processor was left in ran nothing, so touched nothing.
      if (registers != left) notice(touchers_before_stop());
      continue;
    }
    if (carried_out_from_ && registers == *carried_out_from_) carry_out();
    const bool returned = notice_vc_return();
    if ((visit_stops() || returned) && registers.rip != moved && registers.rip != jump_into_kernel &&
        site_at(registers.rip) == nullptr) {
      // Nothing else happens here.
    } else if (registers.rip == moved) {
      follow_relocation();
    } else if (registers.rip == jump_into_kernel) {
      if (!vc_returns_.empty())
        throw host::failure("the #VC at " + host::hex(vc_returns_.back().raised.rip) +
                            " was never given back");
      return true;
    } else {
      const site* found = site_at(registers.rip);
      if (found == nullptr)
        throw host::failure("the guest stopped where nothing was watched, at " + host::hex(registers.rip));
      const site here = *found;
      if (here.what == instruction::halt) return false;
      execute(here);
    }
  }
}

void modelled_guest::stop_at(u64 address, const std::function<void(const processor_state&)>& at) {
  stub_.set_breakpoint(address);
  stops_.emplace(address, at);
}

// True if a stop was due here. Its breakpoints go, so that the processor runs on from here by itself.
bool modelled_guest::visit_stops() {
  const u64 here = registers.rip;
  const auto [first, last] = stops_.equal_range(here);
  if (first == last) return false;
  std::vector<std::function<void(const processor_state&)>> due;
  for (auto each = first; each != last; ++each) {
    due.push_back(each->second);
    stub_.clear_breakpoint(here);
  }
  stops_.erase(here);
  const processor_state now = parse_processor_state(machine.monitor("info registers"));
  const general_registers before = registers;
  for (const auto& each : due) each(now);
  if (registers != before) write_registers();
  return true;
}

report modelled_guest::run_kernel() {
  stub_.detach();
  return machine.wait_for_report();
}

void modelled_guest::execute(site here) {
  carry_out();
  if (platform.hides_registers()) {
    if (here.what == instruction::cpuid) return raise_vc(0x72);
    if (here.what == instruction::rdtsc) return raise_vc(0x6e);
    if (here.what == instruction::port_io) return raise_vc(0x7b);
    if (here.what == instruction::rdmsr && intercepts_msr_reads) return raise_vc(0x7c);
  }
  if (!emulate(here.what)) return step();
  registers.rip += here.length;
  write_registers();
}

// False if the instruction does in this guest what it does in QEMU.
bool modelled_guest::emulate(instruction what) {
  machine_registers& r = registers;
  const u32 msr = r.rcx;
  const bool msr_is_modelled =
      msr == fake::GHCB_MSR || msr == fake::SEV_STATUS_MSR || modelled_msrs.contains(msr);
  switch (what) {
    case instruction::cpuid: {
      const auto [eax, ebx, ecx, edx] = cpu().leaf(r.rax, r.rcx);
      r.rax = eax, r.rbx = ebx, r.rcx = ecx, r.rdx = edx;
      return true;
    }
    case instruction::rdrand_eax:
    case instruction::rdrand_edx:
    case instruction::rdrand_rdx: {
      if (!rdrand_fails_every_other_time) return false;
      rdrand_failed_ = !rdrand_failed_;
      const u64 value = rdrand_failed_                    ? 0
                        : what == instruction::rdrand_rdx ? RDRAND_VALUE
                                                          : low32(RDRAND_VALUE);
      (what == instruction::rdrand_eax ? r.rax : r.rdx) = value;
      r.flags = (r.flags & ~1U) | u32{!rdrand_failed_};
      return true;
    }
    case instruction::rdmsr:
      if (msr_is_modelled) r.rax = low32(arch::read_msr(msr)), r.rdx = high32(arch::read_msr(msr));
      return msr_is_modelled;
    case instruction::wrmsr:
      platform.wrmsr(msr);
      if (msr == fake::GHCB_MSR || modelled_msrs.contains(msr)) arch::write_msr(msr, join64(r.rdx, r.rax));
      return msr == fake::GHCB_MSR || modelled_msrs.contains(msr);
    case instruction::vmgexit: call_hypervisor(); return true;
    case instruction::pvalidate: {
      const auto [status, unchanged] = platform.pvalidate(r.rax, low32(r.rcx), (r.rdx & 1) != 0);
      r.rax = status, r.flags = (r.flags & ~1U) | u32{unchanged};
      return true;
    }
    case instruction::rmpadjust: r.rax = platform.rmpadjust(r.rax, r.rcx, r.rdx); return true;
    case instruction::tdcall: call_tdx_module(); return true;
    case instruction::port_io:
      if (platform.kind == guest_kind::tdx) throw fake::refused("port I/O in a TDX guest");
      return false;
    default: return false;
  }
}

void modelled_guest::call_hypervisor() {
  machine_registers& r = registers;
  arch::svsm_registers passed{r.rax, r.rcx, r.rdx, r.r8, r.r9};
  platform.vmgexit(passed);
  r.rax = passed.rax, r.rcx = passed.rcx, r.rdx = passed.rdx, r.r8 = passed.r8, r.r9 = passed.r9;
}

void modelled_guest::call_tdx_module() {
  machine_registers& r = registers;
  tdx_module_args a{r.rcx, r.rdx, r.r8, r.r9, r.r10, r.r11, r.r12, r.r13, r.r14, r.r15, r.rbx, r.rdi, r.rsi};
  r.rax = platform.tdcall(r.rax, a);
  r.rcx = a.rcx, r.rdx = a.rdx, r.r8 = a.r8, r.r9 = a.r9, r.r10 = a.r10, r.r11 = a.r11, r.r12 = a.r12;
  r.r13 = a.r13, r.r14 = a.r14, r.r15 = a.r15, r.rbx = a.rbx, r.rdi = a.rdi, r.rsi = a.rsi;
}

// What the processor does for an exception with an error code, through the IDT that the guest has loaded.
void modelled_guest::raise_vc(u64 exit_code) {
  machine_registers& r = registers;
  const bool wide = r.cs == CODE64_SELECTOR;
  const u64 gate_size = wide ? 16 : 8;
  const std::string state = machine.monitor("info registers");
  u64 table, limit;
  std::istringstream(state.substr(state.find("IDT=") + 4)) >> std::hex >> table >> limit;
  const auto gate = get<std::array<u16, 6>>(table + VECTOR_VC * gate_size);
  if (limit + 1 < (VECTOR_VC + 1) * gate_size || gate[1] != r.cs || (gate[2] & ~0x100) != 0x8e00)
    throw fake::refused("no usable gate for the #VC at " + host::hex(r.rip - running_copy()));
  const u64 entry = join64(wide ? gate[5] << 16 | gate[4] : 0, gate[3] << 16 | gate[0]);
  vc_entries.insert(entry);

  const std::optional<guest_instruction> faulting = instruction_at(r.rip);
  if (!faulting) throw host::failure("no instruction at the #VC at " + host::hex(r.rip));
  vc_returns_.push_back({r, *faulting});
  stub_.set_breakpoint(faulting->end());

  if (wide) {
    const std::array<u64, 6> frame{exit_code, r.rip, r.cs, r.flags, r.rsp, r.ss};
    r.rsp = align_down(r.rsp, 16) - sizeof frame;
    put(r.rsp, frame);
  } else {
    const std::array<u32, 4> frame{low32(exit_code), low32(r.rip), r.cs, r.flags};
    r.rsp -= sizeof frame;
    put(r.rsp, frame);
  }
  r.rip = entry;
  write_registers();
}

// The handler gives back the instruction's results and nothing else: the processor returns past it (or to
// it, with elements left) on the stack that it had.
bool modelled_guest::notice_vc_return() {
  for (auto each = vc_returns_.rbegin(); each != vc_returns_.rend(); ++each) {
    const guest_instruction& faulting = each->faulting;
    if (registers.rsp != each->raised.rsp ||
        (registers.rip != faulting.end() && !(faulting.repeats && registers.rip == faulting.address)))
      continue;
    check_vc_return(*each);
    stub_.clear_breakpoint(faulting.end());
    vc_returns_.erase(std::next(each).base());
    return true;
  }
  return false;
}

void modelled_guest::check_vc_return(const vc_return& vc) const {
  const machine_registers &raised = vc.raised, &back = registers;
  const bool wide = raised.cs == CODE64_SELECTOR;
  std::string changed;
  const auto check = [&](std::string_view name, u64 before, u64 after, u64 kept) {
    if (((before ^ after) & kept) != 0)
      changed += " " + std::string(name) + " " + host::hex(before) + " to " + host::hex(after);
  };
  // Only 64-bit mode has R8 to R15 and the upper halves.
  for (size_t i = 0; i < (wide ? GENERAL_REGISTER_COUNT : GENERAL_REGISTER_COUNT / 2); i++)
    check(GENERAL_REGISTERS[i].name, raised.*GENERAL_REGISTERS[i].field, back.*GENERAL_REGISTERS[i].field,
          (wide ? U64_MAX : 0xffffffff) & ~vc.faulting.written.at(i));
  check("RFLAGS", raised.flags, back.flags, ~u64{vc.faulting.written_flags});
  const std::pair<const char*, std::pair<u64, u64>> others[] = {
      {"CS", {raised.cs, back.cs}},
      {"SS", {raised.ss, back.ss}},
      {"DS", {raised.ds, back.ds}},
      {"ES", {raised.es, back.es}},
      {"FS", {raised.fs, back.fs}},
      {"GS", {raised.gs, back.gs}},
      {"FS base", {raised.fs_base, back.fs_base}},
      {"GS base", {raised.gs_base, back.gs_base}},
      {"kernel GS base", {raised.kernel_gs_base, back.kernel_gs_base}},
      {"CR0", {raised.cr0, back.cr0}},
      {"CR3", {raised.cr3, back.cr3}},
      {"CR4", {raised.cr4, back.cr4}},
  };
  for (const auto& [name, values] : others) check(name, values.first, values.second, U64_MAX);
  if (!changed.empty())
    throw host::failure("the #VC handler for " + host::hex(raised.rip - running_copy()) + " gave back" +
                        changed);
}

fake::guest_memory::paging modelled_guest::page_tables() {
  return {registers.cr3, (registers.cr4 & bit(12)) != 0};
}

}  // namespace boot::test
