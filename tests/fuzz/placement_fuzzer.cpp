// Any command line with any memory map: the chosen address is usable memory that holds nothing else.
#include <algorithm>

#include "efi_tables.h"
#include "tests/fakes/loader.h"
#include "tests/fuzz/fuzz.h"
#include "unpacker/heap.h"
#include "unpacker/kaslr.h"
#include "unpacker/memory_options.h"
#include "unpacker/params.h"

namespace boot::test {
namespace {

constexpr u64 LOADED_AT = 16 * MIB;

// Mostly a few MiB or GiB, where ranges meet; sometimes anything at all.
u64 some_amount(FuzzedDataProvider& input) {
  // Zero stands for any 64-bit number. The negative unit counts down from the top of the address
  // space: a count of 1 gives 2^64 - 1 MiB. With 64 MiB the amounts reach almost 4 TiB.
  const u64 unit = input.PickValueInArray<u64>({0, PAGE_SIZE, MIB, 64 * MIB, -MIB});
  return unit == 0 ? input.ConsumeIntegral<u64>() : unit * input.ConsumeIntegral<u16>();
}

// Nothing ties the size to the start, so a range may be empty or run past 2^64. The braces fix the
// order of the two draws, which plain function arguments would not.
memory_range some_range(FuzzedDataProvider& input) { return {some_amount(input), some_amount(input)}; }

// Returns the usable ranges.
std::vector<memory_range> describe_memory(FuzzedDataProvider& input, fake::loader& machine) {
  // The e820 table is filled in either case. With UEFI the same ranges are also offered as a
  // memory map, so both sources describe the same memory, except that the descriptors count whole
  // pages: a size of 4097 becomes one page.
  const bool uefi = input.ConsumeBool();
  std::vector<memory_range> usable;
  host::bytes descriptors;
  for (int i = input.ConsumeIntegralInRange<u8>(0, E820_TABLE_ENTRIES); i > 0; i--) {
    const memory_range range = some_range(input);
    const bool is_usable = !input.ConsumeBool();
    // The range is kept as it was drawn, before any rounding, for fuzz() to compare the result
    // with.
    if (is_usable) usable.push_back(range);
    machine.add_e820(range.start, range.size, is_usable ? E820_TYPE_RAM : E820_TYPE_RESERVED);
    host::append(descriptors,
                 host::record_bytes(efi_memory_descriptor{
                     .type = is_usable ? efi_memory_type::conventional : efi_memory_type::loader_data,
                     .physical_start = range.start,
                     .number_of_pages = range.size / PAGE_SIZE,
                     .attribute = u64{input.ConsumeIntegral<u8>()} << 16}));
  }
  if (uefi) {
    const u64 map = machine.place(descriptors);
    machine.bp.efi_info = {.efi_loader_signature = EFI64_LOADER_SIGNATURE,
                           .efi_memdesc_size = sizeof(efi_memory_descriptor),
                           .efi_memmap = low32(map),
                           .efi_memmap_size = low32(descriptors.size()),
                           .efi_memmap_hi = high32(map)};
  }
  return usable;
}

// Returns the ranges that are in use.
std::vector<memory_range> occupy_memory(FuzzedDataProvider& input, fake::loader& machine) {
  boot_params& bp = machine.bp;
  bp.hdr.init_size = 64 * MIB;
  const memory_range ramdisk = some_range(input);
  // The setup header has room for 32 bits of the address and of the size; the upper halves go into
  // the ext_ fields.
  bp.hdr.ramdisk_image = low32(ramdisk.start);
  bp.ext_ramdisk_image = high32(ramdisk.start);
  bp.hdr.ramdisk_size = low32(ramdisk.size);
  bp.ext_ramdisk_size = high32(ramdisk.size);

  const memory_range data = some_range(input);
  // An indirect node names data that lies elsewhere. Both the data and the node itself must be
  // spared, so both are in the list returned.
  const setup_indirect indirect{.type = SETUP_DATA_PCI_ROM, .len = data.size, .addr = data.start};
  const setup_data& node = machine.add_setup_data(SETUP_DATA_INDIRECT, host::record_bytes(indirect));
  return {{LOADED_AT, bp.hdr.init_size}, ramdisk, data, range_of(node), {address_of(&bp), sizeof bp},
          {get_cmd_line_ptr(), 1}};
}

}  // namespace

void fuzz(FuzzedDataProvider& input) {
  fake::loader machine(input.ConsumeRandomLengthString());
  // The time stamp comes from the input, so that a run which reads it can be repeated.
  fake::cpu().time_stamp = input.ConsumeIntegral<u16>();
  const u64 size =
      input.ConsumeIntegralInRange<u64>(1, KERNEL_MAX_SIZE / KERNEL_ALIGNMENT) * KERNEL_ALIGNMENT;
  std::vector<memory_range> in_use = occupy_memory(input, machine);
  const std::vector<memory_range> usable = describe_memory(input, machine);

  // No serial console: a line that names a port whose status never reads ready costs 65,535 reads a byte of
  // every warning, which would time the placement out without telling anything about it.
  boot_heap_setup();
  // Both start out as the answer for a kernel that stays where it is.
  u64 output = LOADED_AT, virt = KERNEL_LINK_ADDRESS;
  choose_load_addresses(LOADED_AT, output, size, virt);
  // This holds even if the physical address was not changed, so it is checked before the return
  // below.
  require(is_aligned(virt, 2 * MIB) && virt >= 16 * MIB && virt + size <= GIB,
          "the virtual address is in the mapping area");
  // An unchanged address means that no new place was taken. The loaded kernel need not lie in a
  // range drawn as usable, so there is nothing to compare.
  if (output == LOADED_AT) return;

  const memory_range kernel{output, size};
  // The command line is parsed once more for the limit and the memmap ranges it names; the latter
  // count as in use, like the RAM disk.
  const memory_options options = parse_memory_options(pointer_to<char>(get_cmd_line_ptr()), bit(46));
  in_use.insert(in_use.end(), options.memmap_ranges, options.memmap_ranges + options.memmap_range_count);
  require(is_aligned(output, 2 * MIB) && output > LOADED_AT && kernel.end() <= options.memory_limit,
          "the kernel is within the limits");
  // One range has to hold the whole kernel: two that merely adjoin do not satisfy this.
  require(std::any_of(usable.begin(), usable.end(),
                      [&](memory_range r) { return r.start <= output && kernel.end() <= r.end(); }),
          "the kernel is in usable memory");
  require(std::none_of(in_use.begin(), in_use.end(), [&](memory_range r) { return r.overlaps(kernel); }),
          "the kernel overlaps nothing that is in use");
}

}  // namespace boot::test
