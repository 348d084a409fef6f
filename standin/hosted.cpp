// What the layer needs of a process on the build machine.
#include "standin/hosted.h"

#include <sys/mman.h>

// The C library has this call, but no header for it.
extern "C" int arch_prctl(int request, uintptr_t address);

namespace standin {
namespace {

constexpr int SET_GS_BASE = 0x1001;

// The program is linked to a fixed low address, so this and the exports lie in the first 2 GiB.
module_memory memory;

}  // namespace

void become_cpu(unsigned cpu) {
  if (arch_prctl(SET_GS_BASE, prepare_cpu_area(cpu)) != 0) throw host::failure("cannot set the base of GS");
}

load_result load_into_process(host::byte_span file, const char* cmdline, export_table exports) {
  if (mprotect(&memory, sizeof memory, PROT_READ | PROT_WRITE | PROT_EXEC) != 0)
    throw host::failure("cannot make the module's memory executable");
  return load_module({address_of(file.data()), file.size()}, cmdline, memory, exports);
}

}  // namespace standin
