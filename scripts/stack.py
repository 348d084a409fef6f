#!/usr/bin/env python3
"""stack.py FOLDER: the deepest stacks of the image and of the setup program, against their budgets.

Reads the frames and calls that the compiler wrote beside each object of the build in FOLDER (-fstack-usage,
-fcallgraph-info=su), follows every call, those through pointers as the list below names them, prints the worst
case of each stack and fails when one passes its budget."""

import pathlib
import re
import subprocess
import sys

# Where each call through a pointer can go, by the file and the pointer that it calls through, as the source
# names it at the call; so an edit elsewhere in the file changes no key. A file
# outside the checkout goes by its name alone. A call that leaves our code, such as a firmware service, adds
# nothing to our figures. A call through a pointer that is not listed fails the check, and so does a function
# that is nowhere to be found.
PLAIN_AND_TDX_IN = ["boot::port_in8", "boot::(anonymous namespace)::tdx_port_in8"]
PLAIN_AND_TDX_OUT = ["boot::port_out8", "boot::(anonymous namespace)::tdx_port_out8"]
# Each level of the page tables fills the level below it, and only that.
TABLE_LEVELS = ["boot::(anonymous namespace)::ident_p4d_init", "boot::(anonymous namespace)::ident_pud_init",
                "boot::(anonymous namespace)::ident_pmd_init"]
INDIRECT_CALLS = {
    "unpacker/runtime/port_io.h in8": PLAIN_AND_TDX_IN,  # the port hooks; the TDX guest's, and those that cut
    "unpacker/runtime/port_io.h out8": PLAIN_AND_TDX_OUT,  # the ports off, which do nothing
    "unpacker/runtime/port_io.h out16": ["boot::port_out16", "boot::(anonymous namespace)::tdx_port_out16"],
    "unpacker/identity_map.cpp fill": TABLE_LEVELS,
    "unpacker/identity_map.cpp alloc_pgt_page": ["boot::(anonymous namespace)::take_table_page"],
    "unpacker/runtime/uart.cpp lookup": ["boot::boot_cmdline_value_lookup", "boot::setup::setup_cmdline_value_lookup"],
    "unpacker/unpack.cpp error": ["boot::halt_with_message", "boot::(anonymous namespace)::efi_report_decompress_error"],
    "arch/firmware.cpp function": [],  # the firmware
    "arch/long_mode.cpp copy": ["paging_switch_trampoline"],
    # The inflater's allocator, which also refuses the inflater a window of its own.
    "inflate.c ZALLOC": ["boot::(anonymous namespace)::allocate_workspace", "boot::(anonymous namespace)::refuse_window"],
    "inflate.c ZFREE": ["boot::(anonymous namespace)::release_workspace"],
    "setup/video/cards.cpp set_mode": ["boot::setup::(anonymous namespace)::bios_set_mode",
                                       "boot::setup::(anonymous namespace)::vesa_set_mode",
                                       "boot::setup::(anonymous namespace)::vga_set_mode"],
    "setup/video/cards.cpp probe": ["boot::setup::(anonymous namespace)::bios_probe",
                                    "boot::setup::(anonymous namespace)::vesa_probe",
                                    "boot::setup::(anonymous namespace)::vga_probe"],
}

# Functions written in assembly, with the bytes that each puts on the stack, its return address included.
ASSEMBLY = {
    "paging_switch_trampoline": 8 + 6 * 8 + 2 * 8,  # six registers, and the far return into 32-bit code
    "tdcall": 8 + 7 * 8,  # the registers that the TDX module may change, and the record's address
    "call_firmware32": 8 + 9 * 8 + 64 + 2 * 8,  # nine registers, the arguments and tables, a far return
    "bios_intcall": 4 + 4 + 2 * 2 + 8 * 4 + 44,  # the flags, two selectors, PUSHAL and the register record
    "protected_mode_jump": 4,  # leaves on a far jump
    "setup_die": 4,  # halts
}

# The stacks. A figure is the deepest of its roots; an exception adds the processor's frame and the entry's.
EXCEPTION_FRAME = 8 + 6 * 8 + 15 * 8 + 8  # alignment, the processor's five words and the error code, the registers, the
#                                          realignment for the handler
BOOT_ROOTS = ["load_first_stage_idt", "sev_guest_setup", "configure_paging_levels", "load_second_stage_idt",
              "init_identity_maps", "prepare_kernel_image"]
VC_HANDLERS = ["do_vc_no_ghcb", "vc_handle_boot"]
BOOT_STACK = 16384
STUB_BUDGET = 8192  # of the firmware's stack, which the firmware guarantees to be at least 128 KiB
SETUP_BUDGET = 1024  # the least that a loader leaves, shared with the BIOS
EARLY_STACK = 2048  # in the loaded part, for the memory check before the move

# How often a function may be on one path. A halt that fails may halt again, once: the second finds the ports
# cut off. Each level of the page tables descends once.
NESTING = {"boot::halt_with_message": 2, "boot::(anonymous namespace)::descend": len(TABLE_LEVELS)}

NODE = re.compile(r'node: \{ title: "([^"]*)" label: "([^"]*)"')
EDGE = re.compile(r'edge: \{ sourcename: "([^"]*)" targetname: "([^"]*)"')
FRAME = re.compile(r"\\n(\d+) bytes \(([a-z,]+)\)$")
PLACE = re.compile(r'label: "([^"]*):(\d+):(\d+)"')
ROOT = pathlib.Path(__file__).resolve().parent.parent


# The pointer that a call goes through, from the source text in front of its argument list: the name just
# before it, as in `info.alloc_pgt_page(`, or the first name inside the parentheses that close just before it,
# as in `(in8 != nullptr ? in8 : port_in8)(` or `reinterpret_cast<service>(function)(`. A macro's use, such
# as the inflater's `ZALLOC(`, counts as the pointer that it calls through.
def pointer_called(text, column):
    callee = text[:text.index("(", column - 1)].rstrip()
    if callee.endswith(")"):
        depth, at = 0, len(callee) - 1
        while True:
            depth += {")": 1, "(": -1}.get(callee[at], 0)
            if depth == 0:
                break
            at -= 1
        names = re.findall(r"[A-Za-z_]\w*", callee[at:])
        return names[0] if names else "?"
    name = re.search(r"[A-Za-z_]\w*$", callee)
    return name.group(0) if name else "?"


# A file of ours by its place in the checkout; any other, such as zlib's, by its name, wherever its source lies:
# outside the checkout or fetched into the build folder. Then the pointer.
def call_key(line, build):
    path, number, column = PLACE.search(line).groups()
    path = pathlib.Path(path).resolve()
    ours = path.is_relative_to(ROOT) and not path.is_relative_to(build)
    pointer = pointer_called(path.read_text().splitlines()[int(number) - 1], int(column))
    return f"{path.relative_to(ROOT) if ours else path.name} {pointer}"


class Graph:
    def __init__(self, build, folders):
        self.build = build.resolve()
        self.frames, self.calls, self.places = {}, {}, {}
        for folder in folders:
            for graph in sorted(folder.rglob("*.ci")):
                self.read(graph)
        titles = sorted(set(self.calls) | {t for ts in self.calls.values() for t in ts} | set(self.frames))
        mangled = [title.rsplit(":", 1)[-1] for title in titles]
        names = subprocess.run(["c++filt", "-p"], input="\n".join(mangled), capture_output=True, text=True,
                               check=True).stdout.split("\n")
        self.name = dict(zip(titles, names)) | {name: name for name in ASSEMBLY}
        self.titles = {}
        for title, name in self.name.items():
            if title in ASSEMBLY:
                continue
            self.titles.setdefault(name, set()).add(title)

    def read(self, graph):
        for line in graph.read_text().splitlines():
            if node := NODE.match(line):
                title, label = node.groups()
                if frame := FRAME.search(label):
                    size, kind = int(frame.group(1)), frame.group(2)
                    if kind == "dynamic":
                        sys.exit(f"stack: {label.split(chr(92))[0]} has a frame without bound")
                    self.frames[title] = max(self.frames.get(title, 0), size)
                self.calls.setdefault(title, [])
            elif edge := EDGE.match(line):
                self.calls.setdefault(edge.group(1), []).append(edge.group(2))
                if edge.group(2) == "__indirect_call":
                    self.places.setdefault(edge.group(1), []).append(line)

    def find(self, name, needed=True):
        found = self.titles.get(name) or {t for n, ts in self.titles.items() if n.endswith("::" + name)
                                          for t in ts}
        if not found and needed:
            sys.exit(f"stack: there is no function {name}")
        return found

    def targets(self, title, path):
        for target in self.calls.get(title, []):
            if target != "__indirect_call":
                yield target
        for line in self.places.get(title, []):
            place = call_key(line, self.build)
            if place not in INDIRECT_CALLS:
                where = ":".join(PLACE.search(line).groups()[:2])
                sys.exit(f"stack: {self.name[title]} calls through a pointer at {where}, which the list does not name"
                         f" as \"{place}\"")
            names = INDIRECT_CALLS[place]
            if names is TABLE_LEVELS:
                filled = [TABLE_LEVELS.index(self.name[t]) for t in path if self.name[t] in TABLE_LEVELS]
                names = TABLE_LEVELS[max(filled) + 1:] if filled else TABLE_LEVELS
            for name in names:
                # The image and the setup program each have only some of the targets.
                yield from self.find(name, needed=False) if name not in ASSEMBLY else [name]

    def frame(self, title):
        if title in self.frames:
            return self.frames[title]
        name = self.name[title]
        # The complete and the base constructor are one function under two names.
        if same := [self.frames[other] for other in self.titles.get(name, ()) if other in self.frames]:
            return max(same)
        if name in ASSEMBLY:
            return ASSEMBLY[name]
        sys.exit(f"stack: no figure for {name}")

    # The deepest stack below `title`, and the path to it.
    def worst(self, title, path=()):
        name = self.name[title]
        if name in NESTING:
            if path.count(title) >= NESTING[name]:
                return 0, []
        else:
            # What runs inside a nested function may have run outside it.
            nested = [i for i, each in enumerate(path) if self.name[each] in NESTING]
            if title in path[nested[-1] if nested else 0:]:
                sys.exit("stack: a call without bound: " + " -> ".join(self.name[t] for t in path + (title,)))
        below, deepest = 0, []
        for target in sorted(set(self.targets(title, path + (title,)))):
            depth, chain = self.worst(target, path + (title,))
            if depth > below:
                below, deepest = depth, chain
        return self.frame(title) + below, [name] + deepest

    def deepest(self, names):
        return max(self.worst(title) for name in names for title in self.find(name))


def main(folder):
    folder = pathlib.Path(folder)
    image = Graph(folder, [folder / "CMakeFiles/protected_mode.dir"])
    setup = Graph(folder, [folder / "setup/CMakeFiles/setup.dir"])
    for place, names in INDIRECT_CALLS.items():
        for name in names:
            if name not in ASSEMBLY and not image.find(name, needed=False) and not setup.find(name, needed=False):
                sys.exit(f"stack: the list has {place} call {name}, which is nowhere")

    def exception(names):
        depth, chain = image.deepest(names)
        return EXCEPTION_FRAME + depth, chain

    rows = [("the boot stack's own code", image.deepest(BOOT_ROOTS)),
            ("a #VC", exception(VC_HANDLERS)),
            ("another #VC inside it", exception(VC_HANDLERS)),
            ("a page fault inside those", exception(["handle_boot_page_fault"])),
            ("an NMI", exception(["handle_boot_nmi"]))]
    boot = sum(depth for _, (depth, _) in rows)
    stub = image.deepest(["efi_stub_entry"])
    program = setup.deepest(["setup_main"])
    early = image.deepest(["check_room_for_move"])

    for what, (depth, chain) in rows + [("the stub, on the firmware's stack", stub),
                                        ("the memory check before the move", early),
                                        ("the setup program", program)]:
        print(f"{depth:6,}  {what}: {' -> '.join(chain)}")
    passed = []
    for what, depth, budget in [("the boot stack", boot, BOOT_STACK), ("the stub", stub[0], STUB_BUDGET),
                                ("the memory check", early[0], EARLY_STACK),
                                ("the setup program", program[0], SETUP_BUDGET)]:
        print(f"{depth:6,}  {what}, of {budget:,}")
        if depth > budget:
            passed.append(f"{what} needs {depth:,} bytes, more than its {budget:,}")
    if passed:
        sys.exit("stack: " + "; ".join(passed))


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(__doc__.split("\n")[0])
    main(sys.argv[1])
