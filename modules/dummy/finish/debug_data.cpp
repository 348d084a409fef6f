// The unwind rows from the call-frame data, and the functions' declarations from the type data.
#include "modules/dummy/finish/debug_data.h"

#include <dwarf.h>
#include <elfutils/libdwfl.h>

#include <utility>

#include "kernel/module_file.h"
#include "modules/dummy/finish/code_sites.h"

namespace boot::host {
namespace {

// The debug data's register numbers.
constexpr int REGISTER_RBP = 6;
constexpr int REGISTER_RSP = 7;

// libdwfl gives the sections addresses and applies the relocations, without which debug data is unreadable.
class debug_data {
 public:
  explicit debug_data(const path& file) {
    module_ = dwfl_report_offline(library_.get(), "module", file.c_str(), -1);
    if (module_ == nullptr || dwfl_report_end(library_.get(), nullptr, nullptr) != 0)
      throw failure(dwfl_errmsg(-1));
    frames_ = dwfl_module_dwarf_cfi(module_, &bias_);
    if (frames_ == nullptr) throw failure("no call-frame data: compile it with -g");
  }

  [[nodiscard]] Dwarf_Addr address_of(const std::string& function) const {
    for (int i = 1; i < dwfl_module_getsymtab(module_); i++) {
      GElf_Sym symbol;
      GElf_Addr address;
      const char* name = dwfl_module_getsym_info(module_, i, &symbol, &address, nullptr, nullptr, nullptr);
      if (name != nullptr && name == function) return address - bias_;
    }
    throw failure("no symbol " + function);
  }

  [[nodiscard]] auto frame_at(Dwarf_Addr address) const {
    Dwarf_Frame* frame;
    if (dwarf_cfi_addrframe(frames_, address, &frame) != 0) throw failure(dwarf_errmsg(-1));
    return std::unique_ptr<Dwarf_Frame, void (*)(void*)>(frame, std::free);
  }

  [[nodiscard]] Dwarf_Die function_at(Dwarf_Addr address) const {
    struct search {
      Dwarf_Addr address;
      std::optional<Dwarf_Die> found;
    } wanted{address};
    const auto visit = [](Dwarf_Die* function, void* context) -> int {
      auto& state = *static_cast<search*>(context);
      if (dwarf_haspc(function, state.address) == 1) state.found = *function;
      return DWARF_CB_OK;
    };
    Dwarf_Addr bias;
    for (Dwarf_Die* unit = nullptr; (unit = dwfl_module_nextcu(module_, unit, &bias)) != nullptr;)
      dwarf_getfuncs(unit, visit, &wanted, 0);
    if (!wanted.found) throw failure("no type data");
    return *wanted.found;
  }

 private:
  static constexpr Dwfl_Callbacks CALLBACKS{.find_debuginfo = dwfl_build_id_find_debuginfo,
                                            .section_address = dwfl_offline_section_address};

  std::unique_ptr<Dwfl, void (*)(Dwfl*)> library_{dwfl_begin(&CALLBACKS), dwfl_end};
  Dwfl_Module* module_;
  Dwarf_CFI* frames_;
  Dwarf_Addr bias_;
};

i16 row_offset(Dwarf_Word word) {
  const auto offset = static_cast<i64>(word);
  if (offset != static_cast<i16>(offset)) throw failure("its frame is too large for an unwind row");
  return static_cast<i16>(offset);
}

unwind_row row_for(Dwarf_Frame* frame) {
  Dwarf_Op *steps, storage[3];
  size_t count;
  if (dwarf_frame_cfa(frame, &steps, &count) != 0 || count != 1 || steps[0].atom != DW_OP_bregx ||
      (steps[0].number != REGISTER_RSP && steps[0].number != REGISTER_RBP))
    throw failure("its frame is not at a fixed distance from RSP or RBP");
  unwind_row row{steps[0].number == REGISTER_RSP ? frame_base::rsp : frame_base::rbp,
                 row_offset(steps[0].number2)};

  if (dwarf_frame_register(frame, REGISTER_RBP, storage, &steps, &count) != 0)
    throw failure(dwarf_errmsg(-1));
  if (count == 0) return row;
  if (count != 2 || steps[0].atom != DW_OP_call_frame_cfa || steps[1].atom != DW_OP_plus_uconst)
    throw failure("it saves RBP outside its frame");
  row.saved_rbp = row_offset(steps[1].number);
  return row;
}

void add_unwind_rows(object& module, const debug_data& debug, const object_symbol& function) {
  object_section& rows = module.sections[".orc_unwind"];
  rows.alignment = alignof(unwind_row);
  const Dwarf_Addr start = debug.address_of(function.name);
  unwind_row previous{};
  for (u64 offset = 0; offset <= function.size; offset++) {
    const unwind_row row =
        offset < function.size ? row_for(debug.frame_at(start + offset).get()) : unwind_row{};
    if (row == previous) continue;
    add_site(module.sections[".orc_unwind_ip"], {function.at.section, function.at.offset + offset});
    append(rows.contents, record_bytes(row));
    previous = row;
  }
}

// The type of a function's result, of a parameter, or that another type is made from.
std::string type_of(Dwarf_Die& owner) {
  Dwarf_Attribute attribute;
  Dwarf_Die type;
  if (dwarf_formref_die(dwarf_attr_integrate(&owner, DW_AT_type, &attribute), &type) == nullptr)
    return "void";
  if (dwarf_tag(&type) == DW_TAG_pointer_type) return type_of(type) + "*";
  if (dwarf_tag(&type) == DW_TAG_const_type) return type_of(type) + " const";
  if (dwarf_diename(&type) == nullptr) throw failure("it uses a type without a name");
  return dwarf_diename(&type);
}

std::string declaration_of(Dwarf_Die function) {
  std::string parameters;
  Dwarf_Die child;
  for (int end = dwarf_child(&function, &child); end == 0; end = dwarf_siblingof(&child, &child))
    if (dwarf_tag(&child) == DW_TAG_formal_parameter)
      parameters += (parameters.empty() ? "" : ", ") + type_of(child);
  return type_of(function) + " " + dwarf_diename(&function) + "(" + parameters + ")";
}

}  // namespace

void add_unwind_rows_and_types(object& module, const path& file) {
  const debug_data debug(file);
  object_section& types = module.sections[".BTF"] = {.flags = 0};
  place previous{};
  for (const object_symbol& function : module.functions()) {
    if (std::exchange(previous, function.at) == function.at) continue;  // an alias
    about_file(function.name, [&] {
      add_unwind_rows(module, debug, function);
      append_string(types.contents, declaration_of(debug.function_at(debug.address_of(function.name))));
    });
  }
}

}  // namespace boot::host
