// Stopping a machine at places in its code.
#include "tests/machine/stops.h"

#include <algorithm>
#include <set>
#include <sstream>

namespace boot::test {
namespace {

// Both are bits of a descriptor's upper word: D/B, which for SS chooses ESP over SP, and L, which
// marks 64-bit code.
constexpr u32 BIG_SEGMENT = bit(22);
constexpr u32 LONG_MODE_SEGMENT = bit(21);

// The stub's numbers of the registers that are not general ones.
const std::map<std::string, unsigned> CONTROL_REGISTERS = {
    {"CR0", 27}, {"CR3", 29}, {"CR4", 30}, {"EFER", 32}};

constexpr u64 RUBBISH = 0xa5a5'a5a5'a5a5'a5a5;

// Conversion stops at the first character that is no hex digit, so callers may pass the whole rest
// of a line; it throws when no digit comes first.
u64 hex_value(const std::string& digits) { return std::stoull(digits, nullptr, 16); }

// The 32-bit forms are filed under the 64-bit names.
std::string wide_name(const std::string& name) {
  if (name == "EFL") return "RFL";
  if (name.size() == 3 && name[0] == 'E' &&
      (name == "EIP" || name == "EAX" || name == "EBX" || name == "ECX" || name == "EDX" || name == "ESI" ||
       name == "EDI" || name == "EBP" || name == "ESP"))
    return "R" + name.substr(1);
  return name;
}

}  // namespace

u64 processor_state::operator[](const std::string& name) const {
  const auto found = registers.find(name);
  if (found == registers.end()) throw host::failure("no register " + name + " in:\n" + text);
  return found->second;
}

const segment_state& processor_state::segment(const std::string& name) const {
  const auto found = segments.find(name);
  if (found == segments.end()) throw host::failure("no segment " + name + " in:\n" + text);
  return found->second;
}

// Breakpoints are compared with this sum, not with RIP alone: in real mode a CS base of 0x10000
// and RIP 0x200 give 0x10200.
u64 processor_state::place() const { return segment("CS").base + (*this)["RIP"]; }

// In 64-bit mode SS has no base and no size, and may be a null selector.
u64 processor_state::stack() const {
  if ((segment("CS").flags & LONG_MODE_SEGMENT) != 0) return (*this)["RSP"];
  const segment_state& ss = segment("SS");
  // With a 16-bit stack segment only SP counts: base 0x90000 and RSP 0x12345678 give 0x95678.
  return ss.base + ((ss.flags & BIG_SEGMENT) != 0 ? (*this)["RSP"] : (*this)["RSP"] & 0xffff);
}

// Lines that begin with a segment or table name are read as columns; whatever does not fit that
// form is searched for NAME=VALUE pairs.
processor_state parse_processor_state(const std::string& info_registers) {
  processor_state state{.text = info_registers};
  std::istringstream lines(info_registers);
  for (std::string line; std::getline(lines, line);) {
    const std::string name = line.substr(0, min<size_t>(line.find_first_of(" ="), 3));
    // Without an equals sign the minimum is size - 1, so the rest is empty. On an empty line size
    // - 1 wraps round to the largest value and the + 1 brings it to 0, which is still a valid
    // start.
    std::istringstream fields(line.substr(min(line.find('='), line.size() - 1) + 1));
    segment_state segment{};
    const bool is_segment =
        std::set<std::string>{"ES", "CS", "SS", "DS", "FS", "GS", "LDT", "TR"}.contains(name);
    const bool is_table = name == "GDT" || name == "IDT";
    if (is_segment) fields >> std::hex >> segment.selector;
    // Tables have no selector, so their first column is already the base. The stream stays in hex
    // from here on.
    if ((is_segment || is_table) && fields >> std::hex >> segment.base >> segment.limit) {
      if (is_segment) fields >> std::hex >> segment.flags;
      state.segments[name] = segment;
    } else {
      // One line holds several pairs, so each equals sign is taken in turn and the name is read
      // backwards from it. One padding space before the sign is skipped, so "R8 =" gives R8.
      for (size_t equals = line.find('='); equals != std::string::npos; equals = line.find('=', equals + 1)) {
        const size_t end = equals > 0 && line[equals - 1] == ' ' ? equals - 1 : equals;
        size_t start = end;
        while (start > 0 && std::isalnum(static_cast<unsigned char>(line[start - 1])) != 0) start--;
        if (start < end && std::isxdigit(static_cast<unsigned char>(line[equals + 1])) != 0)
          state.registers[wide_name(line.substr(start, end - start))] = hex_value(line.substr(equals + 1));
      }
    }
  }
  return state;
}

// `count` goes on past the 30 differences that are spelled out, so it remains the full number.
void differences::check(const std::string& what, u64 got, u64 expected) {
  constexpr unsigned SHOWN = 30;
  if (got != expected && ++count <= SHOWN)
    text += what + ": " + host::hex(got) + " where " + host::hex(expected) + " belongs\n";
}

// Only the start of a match has to lie in `range`; its tail may run past the end. The loop adds to
// `i` rather than subtracting from the section's size, which would wrap for a section shorter than
// `code`.
u64 code_at(const host::elf_file& file, memory_range range, const host::bytes& code) {
  std::vector<u64> found;
  for (const host::elf_section& section : file.sections()) {
    if ((section.sh_flags & SHF_EXECINSTR) == 0) continue;
    const host::byte_span contents = file.contents(section);
    for (u64 i = 0; i + code.size() <= contents.size(); i++)
      if (section.sh_addr + i >= range.start && section.sh_addr + i < range.end() &&
          std::ranges::equal(code, contents.subspan(i, code.size())))
        found.push_back(section.sh_addr + i);
  }
  // None or several is an error, since a breakpoint at an ambiguous match could stop in the wrong
  // code.
  if (found.size() != 1)
    throw host::failure(std::to_string(found.size()) + " places hold that code in " + host::hex(range.start));
  return found.front();
}

namespace {

// QEMU creates the socket and starts with the processor stopped, but does not wait for a debugger,
// so its monitor can answer before the stub is used.
boot_plan held(boot_plan plan, const host::path& socket) {
  plan.qemu_options =
      plan.qemu_options + words{"-S", "-gdb", "unix:" + socket.string() + ",server=on,wait=off"};
  return plan;
}

}  // namespace

// Members are initialised in the order of their declaration, and each needs the one before: the
// folder for the socket, the machine for the stub, and the held machine for the first state.
stopping_guest::stopping_guest(boot_plan plan)
    : machine_(held(std::move(plan), folder_ / "gdb")),
      stub_(machine_, folder_ / "gdb"),
      state_(parse_processor_state(machine_.monitor("info registers"))) {}

size_t stopping_guest::run_to(const std::vector<u64>& places) {
  for (const u64 place : places) {
    if (place == state_.place()) throw host::failure("the machine is already at " + host::hex(place));
    stub_.set_breakpoint(place);
  }
  stub_.resume();
  state_ = parse_processor_state(machine_.monitor("info registers"));
  // The breakpoints go before the result is judged, so none is left behind even when the stop was
  // somewhere unexpected.
  for (const u64 place : places) stub_.clear_breakpoint(place);
  const auto found = std::ranges::find(places, state_.place());
  if (found == places.end())
    throw host::failure("the machine stopped at " + host::hex(state_.place()) +
                        ", where nothing was asked:\n" + state_.text);
  return found - places.begin();
}

// General registers are changed in a copy of the current set and written together, which keeps
// those not named in `values`. Control registers go to the stub one by one, before that.
void stopping_guest::write(const std::map<std::string, u64>& values) {
  general_registers general = stub_.registers();
  for (const auto& [name, value] : values) {
    const auto general_one = std::ranges::find(
        GENERAL_REGISTERS, name, [](const general_register& each) { return std::string(each.name); });
    if (const auto control = CONTROL_REGISTERS.find(name); control != CONTROL_REGISTERS.end())
      stub_.write_register(control->second, value);
    else if (name == "RFL")
      general.flags = value;
    else if (general_one != std::end(GENERAL_REGISTERS))
      general.*general_one->field = value;
    else
      throw host::failure("no register " + name + " to write");
  }
  stub_.set_registers(general);
  state_ = parse_processor_state(machine_.monitor("info registers"));
  // Reading back through the monitor catches bits that did not stick, so a test cannot go on with
  // a state it only believes it has set.
  for (const auto& [name, value] : values)
    if (state_[name] != value)
      throw host::failure("the machine holds " + name + " = " + host::hex(state_[name]) + " where " +
                          host::hex(value) + " was written:\n" + state_.text);
}

u64 stopping_guest::return_place(unsigned width) {
  const host::bytes word = read(state_.stack(), width);
  u64 offset = 0;
  // The word is little-endian, so it is put together from its last byte: 78 56 34 12 gives
  // 0x12345678.
  for (unsigned i = width; i-- > 0;) offset = offset << 8 | word[i];
  return state_.segment("CS").base + offset;
}

// The machine still belongs to this object, which must outlive the reference.
guest& stopping_guest::detach() {
  stub_.detach();
  return machine_;
}

void spoil_landing(stopping_guest& machine, const std::map<std::string, upper_half>& except) {
  std::map<std::string, u64> values;
  u64 rubbish = RUBBISH;
  for (const auto& [name, unused] : GENERAL_REGISTERS) {
    const u64 now = machine.state()[name];
    // A digit after the R singles out R8 to R15, which get rubbish in all 64 bits whatever
    // `except` says.
    const bool extra = name[1] >= '0' && name[1] <= '9';
    const auto chosen = except.find(name);
    const upper_half upper = chosen != except.end() ? chosen->second : upper_half::rubbish;
    values[name] = extra                       ? rubbish
                   : upper == upper_half::kept ? now
                   : upper == upper_half::zero ? low32(now)
                                               : (rubbish & ~u64{U32_MAX}) | low32(now);
    // This advances for registers that are kept or zeroed too, so a register's pattern depends
    // only on its position. The first gets a5 bytes and the second a6, so a mixed-up register can
    // be told from its value.
    rubbish += 0x0101'0101'0101'0101;
  }
  machine.write(values);
}

void stop_table::at(u64 place, const visit& what) { visits_.emplace(place, what); }

// The return address is known only once the call is reached, so the first visit asks for the
// second. It copies `called`, because the machine's state is overwritten at the next stop.
void stop_table::around(u64 place, unsigned width, const visit_call& what) {
  at(place, [this, width, what](const processor_state& called) {
    at(machine_.return_place(width), [called, what](const processor_state& back) { what(called, back); });
  });
}

void stop_table::run_until(u64 place, const visit& what) {
  at(place, what);
  for (u64 here = 0; here != place;) {
    std::vector<u64> places;
    // Jumping to the upper bound lists an address once, however many visits wait there.
    for (auto each = visits_.begin(); each != visits_.end(); each = visits_.upper_bound(each->first))
      places.push_back(each->first);
    here = places.at(machine_.run_to(places));
    const auto [first, last] = visits_.equal_range(here);
    // The visits are copied out and erased before they run, because they may add to `visits_`
    // themselves. Each gets the live state, so a later one sees what an earlier one wrote.
    std::vector<visit> due;
    for (auto each = first; each != last; ++each) due.push_back(each->second);
    visits_.erase(here);
    for (const visit& each : due) each(machine_.state());
  }
  // This also reports places that the last visit asked for, as the machine does not run on after
  // it.
  std::string missed;
  for (const auto& [address, unused] : visits_) missed += " " + host::hex(address);
  if (!missed.empty()) throw host::failure("the machine never got to" + missed);
}

}  // namespace boot::test
