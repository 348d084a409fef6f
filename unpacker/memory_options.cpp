// The command-line options that keep the kernel out of some memory.
#include "unpacker/memory_options.h"

#include "bootparam.h"
#include "unpacker/console.h"
#include "unpacker/heap.h"
#include "unpacker/runtime/arguments.h"
#include "unpacker/runtime/number.h"
#include "x86.h"

namespace boot {
namespace {

// SIZE@START is usable memory, SIZE#START, SIZE$START and SIZE!START are not, and a bare SIZE is a limit.
// Returns false for anything else ("exactmap", for one), which ends the list.
bool parse_memmap_item(memory_options& options, const char* item) {
  const char* rest;
  const u64 size = memparse(item, &rest);
  if (rest == item || text_starts_with(item, "exactmap")) return false;
  if (*rest == '@') return true;

  const u64 start = *rest == '#' || *rest == '$' || *rest == '!' ? memparse(rest + 1, nullptr) : 0;
  if (start != 0)
    options.memmap_ranges[options.memmap_range_count++] = {start, size};
  else if (size != 0)
    options.memory_limit = min(options.memory_limit, size);
  return true;
}

void parse_memmap(memory_options& options, const char* item) {
  while (options.memmap_range_count < MAX_MEMMAP_RANGES) {
    const char* comma = strchr(item, ',');
    if (!parse_memmap_item(options, item) || comma == nullptr) return;
    item = comma + 1;
  }
  options.memmap_overflow = true;
}

void parse_hugepagesz(memory_options& options, const char* value) {
  const bool selected = memparse(value, nullptr) == HUGE_PAGE_SIZE;
  if (selected && options.gb_page_size_selected) print_warning("Repeatedly set hugeTLB page size of 1G!\n");
  options.gb_page_size_selected = selected;
}

// Returns false when the rest of the command line is not to be looked at.
bool parse_argument(memory_options& options, const char* param, const char* value) {
  if (strcmp(param, "memmap") == 0) {
    parse_memmap(options, value);
  } else if (strcmp(param, "hugepagesz") == 0) {
    parse_hugepagesz(options, value);
  } else if (strcmp(param, "hugepages") == 0) {
    if (options.gb_page_size_selected) options.gb_pages_to_keep = simple_strtoull(value, nullptr, 0);
  } else if (strcmp(param, "mem") == 0 && strcmp(value, "nopentium") != 0) {
    const u64 limit = memparse(value, nullptr);
    if (limit == 0) return false;
    options.memory_limit = min(options.memory_limit, limit);
  }
  return true;
}

}  // namespace

memory_options parse_memory_options(const char* cmdline, u64 memory_limit) {
  memory_options options{};
  options.memory_limit = memory_limit;
  if (cmdline == nullptr) return options;

  const size_t length = strnlen(cmdline, CMDLINE_MAX_LENGTH);
  auto* copy = static_cast<char*>(boot_heap_alloc(static_cast<int>(length + 1)));
  if (copy == nullptr) halt_with_message("Failed to allocate space for tmp_cmdline");
  for_each_argument(copy, cmdline, length, [&](const char* param, const char* value) {
    return value == nullptr || parse_argument(options, param, value);
  });
  boot_heap_release(copy);
  return options;
}

}  // namespace boot
