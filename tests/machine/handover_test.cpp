// The protected-mode entries, stopped wherever control changes hands: at each mode switch, each call between
// the assembly and the C++, each call of an assembly routine, the page-fault entry and the jump into the
// kernel, the processor must hold what it must. QEMU runs on through much that hardware refuses, so the state
// is read there rather than trusted to the rest of the boot.
#include <gmock/gmock.h>

#include <algorithm>
#include <set>

#include "tests/machine/stops.h"

namespace boot::test {
namespace {

constexpr u64 CODE32 = 0x08, CODE64 = 0x10, DATA = 0x18, TSS = 0x20;
constexpr u32 CODE32_FLAGS = 0x00cf9a00, CODE64_FLAGS = 0x00af9a00, DATA_FLAGS = 0x00cf9200;
constexpr u32 TSS_FLAGS = 0x00808900;  // present, type 9, which LTR makes 11 (busy)
constexpr u32 ACCESSED = 0x100, BUSY = 0x200;
constexpr u64 ARITHMETIC_FLAGS = 0x8d5;  // OF, SF, ZF, AF, PF, CF
constexpr u64 RESERVED_FLAG = 0x2;
constexpr u64 CR0_AT_64_BIT_ENTRY = 0x80050033;
constexpr u64 EFER_LONG_MODE = 0x500;  // enabled and active
constexpr u64 CR4_LA57 = bit(12);
constexpr const char* BOOT_IDT = "_ZN4boot12_GLOBAL__N_18boot_idtE";
constexpr const char* CALL_TRAMPOLINE = "_ZN4boot4arch15call_trampolineEmm";

u64 system_flags(const processor_state& state) { return state["RFL"] & ~ARITHMETIC_FLAGS; }

void expect_segment(const processor_state& state, const std::string& name, u64 selector, u32 flags,
                    u64 limit = U32_MAX) {
  const segment_state& segment = state.segment(name);
  EXPECT_EQ(segment.selector, selector) << name;
  EXPECT_EQ(segment.base, 0U) << name;
  EXPECT_EQ(segment.limit, limit) << name;
  EXPECT_EQ(segment.flags & ~(name == "TR" ? BUSY : ACCESSED), flags) << name;
}

void expect_table(const processor_state& state, const std::string& name, u64 base, u64 limit) {
  EXPECT_EQ(state.segment(name).base, base) << name;
  EXPECT_EQ(state.segment(name).limit, limit) << name;
}

// What a call from the assembly into the C++ needs: the compiler takes the direction flag as clear and the
// stack as aligned to 16 bytes before the call.
void expect_ready_for_cpp(const processor_state& state, const std::string& callee) {
  EXPECT_EQ(state["RFL"] & EFLAGS_DIRECTION, 0U) << callee;
  EXPECT_EQ((state["RSP"] + 8) % 16, 0U) << callee << " at " << host::hex(state["RSP"]);
}

// An assembly routine of the 32-bit entry keeps all but what it names, and takes its return address.
void expect_kept_32(const processor_state& called, const processor_state& back, const std::string& routine,
                    const std::set<std::string>& clobbered) {
  for (const char* name : {"RAX", "RBX", "RCX", "RDX", "RSI", "RDI", "RBP"})
    if (!clobbered.contains(name)) {
      EXPECT_EQ(back[name], called[name]) << routine << " changes " << name;
    }
  EXPECT_EQ(back["RSP"], called["RSP"] + 4) << routine;
}

// The image's own first map: the first 4 GiB in 2 MiB pages, in six pages of tables. The processor marks
// entries accessed and dirty as it goes.
void expect_first_map(stopping_guest& vm, u64 top) {
  const auto table = [&](u64 page) {
    auto entries = vm.read<std::array<u64, 512>>(top + page * PAGE_SIZE);
    for (u64& entry : entries) entry &= ~u64{0x60};
    return entries;
  };
  std::array<u64, 512> expected{(top + PAGE_SIZE) | 0x7};
  EXPECT_EQ(table(0), expected);
  expected = {};
  for (u64 i = 0; i < 4; i++) expected.at(i) = (top + (2 + i) * PAGE_SIZE) | 0x7;
  EXPECT_EQ(table(1), expected);
  for (u64 page = 2; page < 6; page++) {
    for (u64 i = 0; i < 512; i++) expected.at(i) = ((page - 2) * 512 + i) * LARGE_PAGE_SIZE | 0x183;
    EXPECT_EQ(table(page), expected) << "page directory " << page - 2;
  }
}

struct [[gnu::packed]] idt_gate {
  u16 low, selector, bits, middle;
  u32 high, reserved;
};

// The handler of a gate of the boot IDT.
u64 handler(stopping_guest& vm, u64 table, unsigned vector) {
  const auto gate = vm.read<idt_gate>(table + vector * 16);
  EXPECT_EQ(gate.selector, CODE64) << "gate " << vector;
  EXPECT_EQ(gate.bits, 0x8f00) << "gate " << vector;
  return u64{gate.high} << 32 | gate.middle << 16 | gate.low;
}

// Of the block, the image writes only its one-slot stack, the flag for randomisation, the RSDP's address and
// the VGA cursor.
void expect_block_kept(const host::bytes& before, const host::bytes& after) {
  const std::pair<u64, u64> written[] = {{offsetof(boot_params, screen_info.orig_x), 2},
                                         {offsetof(boot_params, acpi_rsdp_addr), 8},
                                         {offsetof(boot_params, scratch), 4},
                                         {offsetof(boot_params, hdr.loadflags), 1}};
  for (u64 i = 0; i < sizeof(boot_params); i++) {
    const bool may_change = std::ranges::any_of(
        written, [&](auto range) { return i >= range.first && i < range.first + range.second; });
    if (!may_change) {
      EXPECT_EQ(after.at(i), before.at(i)) << "boot_params + " << host::hex(i);
    }
  }
  EXPECT_EQ(after.at(offsetof(boot_params, hdr.loadflags)) & ~LOADFLAGS_RANDOMIZED,
            before.at(offsetof(boot_params, hdr.loadflags)) & ~LOADFLAGS_RANDOMIZED);
}

struct Handover : testing::TestWithParam<const char*> {
  const std::string road = GetParam();
};
INSTANTIATE_TEST_SUITE_P(Both, Handover, testing::Values("entry32", "entry64"),
                         [](const auto& each) { return each.param; });

// Loaded low, the image goes to the lowest output address; loaded at an aligned address above it, it stays
// there. Above 4 GiB the stack is too, and the loader's five levels become four; the trampoline then comes
// back to 64-bit mode with the upper half of RSP either zero or as it was, as hardware may leave it. Rubbish
// fills the output region.
TEST_P(Handover, EachSwitchAndCallFindsWhatItNeeds) {
  const auto header = host::record_at<setup_header>(host::read_file(built("bootimage")), SETUP_HEADER_OFFSET);
  const host::elf_file image(host::read_file(built("bootimage.elf")));
  const struct {
    u64 loaded_at;
    const char* cmdline;
    const char* loader;
    bool only_64_bit;
    upper_half stack_at_landing;
  } cases[] = {{MIB, "", "", false, upper_half::zero},
               {32 * MIB, "", "", false, upper_half::zero},
               {0x100200000, "no5lvl", "levels=5", true, upper_half::zero},
               {0x100200000, "no5lvl", "levels=5", true, upper_half::kept}};
  for (const auto& each : cases) {
    if (each.only_64_bit && road != "entry64") continue;
    const u64 loaded_at = each.loaded_at;
    SCOPED_TRACE(loaded_at);
    const u64 output = max(loaded_at, 16 * MIB);
    const u64 region_end = output + header.init_size;
    const u64 copy = region_end - image.symbol_value("_end");
    const auto loaded = [&](std::string_view symbol) { return loaded_at + image.symbol_value(symbol); };
    const auto relocated = [&](std::string_view symbol) { return copy + image.symbol_value(symbol); };
    const auto code = [&](std::string_view symbol, const host::bytes& bytes) {
      return code_at(image, {image.symbol_value(symbol), 0x40}, bytes);
    };
    const bool wide = road == "entry64";
    stopping_guest vm(
        {.road = road,
         .cmdline = std::string("nokaslr earlyprintk=ttyS0 ") + each.cmdline,
         .loader_options = std::string(each.loader) + " address=" + std::to_string(loaded_at) +
                           " rubbish=" + std::to_string(region_end - loaded_at - header.syssize * 16),
         .memory_mib = 5 * 1024});
    stop_table stops(vm);

    u64 params = 0;
    host::bytes block;
    stops.at(loaded(wide ? "startup64_entry" : "startup32_entry"), [&](const processor_state& now) {
      params = wide ? now["RSI"] : low32(now["RSI"]);
      block = vm.read(params, sizeof(boot_params));
    });

    if (!wide) {
      stops.at(loaded("load_idt32"), [&](const processor_state& now) {
        expect_segment(now, "CS", CODE32, CODE32_FLAGS);
        for (const char* name : {"DS", "ES", "FS", "GS", "SS"}) expect_segment(now, name, DATA, DATA_FLAGS);
        expect_table(now, "GDT", loaded("head_gdt"), 0x2f);
        EXPECT_EQ(now["RSP"], loaded("boot_stack_top") - 4);
        EXPECT_EQ(now["RFL"] & (EFLAGS_INTERRUPTS | EFLAGS_DIRECTION), 0U);
      });
      stops.at(loaded_at + code_at(image, {image.symbol_value("cpu_verify"), 16}, {0x0f, 0xa2}),
               [&](const processor_state& now) {
                 EXPECT_EQ(system_flags(now), RESERVED_FLAG) << "while the processor is checked";
               });
      stops.around(loaded("cpu_verify"), 4, [&](const processor_state& called, const processor_state& back) {
        expect_kept_32(called, back, "cpu_verify", {"RAX", "RCX", "RDX"});
        EXPECT_EQ(back["RFL"], called["RFL"]);
        EXPECT_EQ(back["RAX"], 0U);
      });
      const std::pair<const char*, std::set<std::string>> routines[] = {
          {"get_sev_cbit_position", {"RAX", "RCX", "RDX"}},
          {"verify_sev_cbit32", {"RAX", "RCX", "RDX"}},
          {"build_first_map", {"RAX", "RCX", "RDI"}},
          {"first_map_fits", {"RAX", "RCX", "RDX", "RDI"}},
          {"load_idt32", {"RAX", "RCX", "RDX"}}};
      for (const auto& routine : routines)
        stops.around(loaded(routine.first), 4,
                     [routine](const processor_state& called, const processor_state& back) {
                       expect_kept_32(called, back, routine.first, routine.second);
                       EXPECT_EQ(back["CR0"], called["CR0"]) << routine.first;
                     });

      stops.at(loaded("startup64_entry"), [&](const processor_state& now) {
        EXPECT_EQ(now["CR0"], CR0_AT_64_BIT_ENTRY);
        EXPECT_EQ(now["CR3"], relocated("page_table_area"));
        EXPECT_NE(now["CR4"] & CR4_PAE, 0U);
        EXPECT_EQ(now["EFER"] & EFER_LONG_MODE, EFER_LONG_MODE);
        expect_segment(now, "CS", CODE64, CODE64_FLAGS);
        expect_segment(now, "TR", TSS, TSS_FLAGS, 0xfff);
        EXPECT_EQ(now.segment("LDT").selector, 0U);
        EXPECT_EQ(now["RSI"], params) << "the upper half is left from the loader's long mode";
        EXPECT_EQ(now["RFL"] & (EFLAGS_INTERRUPTS | EFLAGS_DIRECTION), 0U);
        EXPECT_EQ(vm.read<u64>(loaded("sev_status")), 0U);
        expect_first_map(vm, now["CR3"]);
      });
    }

    stops.at(loaded("load_first_stage_idt"), [&](const processor_state& now) {
      expect_segment(now, "CS", CODE64, CODE64_FLAGS);
      for (const char* name : {"DS", "ES", "FS", "GS", "SS"})
        EXPECT_EQ(now.segment(name).selector, 0U) << name;
      expect_table(now, "GDT", loaded("head_gdt"), 0x2f);
      EXPECT_EQ(now["RSP"], relocated("boot_stack_top") - 8);
      EXPECT_EQ(now["RFL"] & EFLAGS_INTERRUPTS, 0U);
      EXPECT_EQ(std::tuple(now["R15"], now["RBP"], now["RBX"]), std::tuple(params, output, copy));
    });
    const auto call_into_cpp = [&](u64 place, const std::string& callee,
                                   const std::function<void(const processor_state&)>& also) {
      stops.at(place, [=](const processor_state& now) {
        expect_ready_for_cpp(now, callee);
        also(now);
      });
    };
    call_into_cpp(loaded("check_room_for_move"), "check_room_for_move", [&](const processor_state& now) {
      EXPECT_EQ(std::tuple(now["RDI"], now["RSI"]), std::tuple(params, loaded_at));
    });
    call_into_cpp(loaded("load_first_stage_idt"), "load_first_stage_idt", [](auto&) {});
    call_into_cpp(loaded("sev_guest_setup"), "sev_guest_setup", [&](const processor_state& now) {
      EXPECT_EQ(now["RDI"], params);
      expect_table(now, "IDT", loaded(BOOT_IDT), 0x1ff);
      EXPECT_EQ(handler(vm, loaded(BOOT_IDT), 29), loaded("boot_vc_entry_first"));
    });
    call_into_cpp(
        loaded("configure_paging_levels"), "configure_paging_levels", [&](const processor_state& now) {
          EXPECT_EQ(std::tuple(now["RDI"], now["RSI"]), std::tuple(params, relocated("spare_top_table")));
        });

    // The copy of the trampoline is called as a function, at a place chosen as the boot runs. Its far jump
    // lands in 64-bit mode with rubbish where hardware may leave it.
    bool switched = false;
    stops.at(loaded(CALL_TRAMPOLINE), [&](const processor_state& calling) {
      switched = true;
      const u64 landing = vm.read<u32>(calling["RDI"] + vm.read<u16>(loaded("trampoline_jump_offset")));
      stops.at(landing, [&](const processor_state&) { spoil_landing(vm, {{"RSP", each.stack_at_landing}}); });
      stops.around(calling["RDI"], 8, [&](const processor_state& called, const processor_state& back) {
        for (const char* kept : {"RBX", "RBP", "R12", "R13", "R14", "R15", "EFER"})
          EXPECT_EQ(back[kept], called[kept]) << kept;
        EXPECT_EQ(back["RSP"], called["RSP"] + 8);
        EXPECT_EQ(back["CR3"], called["RDI"]);
        EXPECT_EQ(back["CR4"], called["CR4"] ^ CR4_LA57);
        EXPECT_EQ(back["RFL"] & EFLAGS_INTERRUPTS, called["RFL"] & EFLAGS_INTERRUPTS);
        expect_segment(back, "CS", CODE64, CODE64_FLAGS);
      });
    });

    stops.at(relocated("relocated_entry"), [&](const processor_state& now) {
      EXPECT_EQ(system_flags(now), RESERVED_FLAG);
      expect_table(now, "GDT", relocated("head_gdt"), 0x2f);
      EXPECT_EQ(now["RSP"], relocated("boot_stack_top"));
      EXPECT_EQ(std::tuple(now["R15"], now["RBP"], now["RBX"]), std::tuple(params, output, copy));
    });
    // The zero-initialised data is clear; the stack holds the return address alone.
    call_into_cpp(relocated("load_second_stage_idt"), "load_second_stage_idt",
                  [&](const processor_state& now) {
                    host::bytes data =
                        vm.read(relocated("_bss"), image.symbol_value("_ebss") - image.symbol_value("_bss"));
                    std::fill_n(data.begin() + (now["RSP"] - relocated("_bss")), 8, 0);
                    EXPECT_THAT(data, testing::Each(0));
                  });
    call_into_cpp(relocated("init_identity_maps"), "init_identity_maps", [&](const processor_state& now) {
      EXPECT_EQ(now["RDI"], params);
      expect_table(now, "IDT", relocated(BOOT_IDT), 0x1ff);
      EXPECT_EQ(handler(vm, relocated(BOOT_IDT), 14), relocated("boot_page_fault_entry"));
    });
    call_into_cpp(relocated("prepare_kernel_image"), "prepare_kernel_image", [&](const processor_state& now) {
      EXPECT_EQ(std::tuple(now["RDI"], now["RSI"]), std::tuple(params, output));
    });

    // The first page fault, which only the loader's tables leave room for: the handler gets the interrupted
    // registers in its frame, and the faulting instruction runs again with all of them as they were.
    bool faulted = false;
    if (wide)
      stops.at(relocated("boot_page_fault_entry"), [&](const processor_state& fault) {
        faulted = true;
        const auto frame = vm.read<std::array<u64, 6>>(fault["RSP"]);  // error code, RIP, CS, RFLAGS, RSP, SS
        stops.at(relocated("handle_boot_page_fault"), [&, fault, frame](const processor_state& now) {
          expect_ready_for_cpp(now, "handle_boot_page_fault");
          std::array<u64, 21> expected;  // pt_regs
          const char* const saved[] = {"R15", "R14", "R13", "R12", "RBP", "RBX", "R11", "R10",
                                       "R9",  "R8",  "RAX", "RCX", "RDX", "RSI", "RDI"};
          std::ranges::transform(saved, expected.begin(), [&](const char* name) { return fault[name]; });
          std::ranges::copy(frame, expected.begin() + std::size(saved));
          EXPECT_EQ(vm.read<decltype(expected)>(now["RDI"]), expected);
          EXPECT_EQ(now["RSI"], frame[0]);
        });
        stops.at(frame[1], [fault, frame](const processor_state& again) {
          for (const auto& [name, field] : GENERAL_REGISTERS)
            EXPECT_EQ(again[name], std::string(name) == "RSP" ? frame[4] : fault[name]) << name;
          EXPECT_EQ(again["RFL"], frame[3]);
        });
      });

    bool jumped = false;
    stops.run_until(copy + code("relocated_entry", {0xff, 0xe0}), [&](const processor_state& now) {
      jumped = true;
      EXPECT_EQ(now["RSI"], params);
      EXPECT_EQ(system_flags(now), RESERVED_FLAG);
      expect_segment(now, "CS", CODE64, CODE64_FLAGS);
      expect_table(now, "IDT", 0, 0);
      expect_table(now, "GDT", relocated("head_gdt"), 0x2f);
      expect_block_kept(block, vm.read(params, sizeof(boot_params)));
    });
    EXPECT_TRUE(jumped);
    EXPECT_TRUE(switched) << "the loader's levels differ from those that the kernel gets";
    EXPECT_EQ(faulted, wide) << "the image's own first map leaves nothing to fault on";
    const report seen = vm.detach().wait_for_report();
    EXPECT_TRUE(seen.right) << seen.text;
  }
}

}  // namespace
}  // namespace boot::test
