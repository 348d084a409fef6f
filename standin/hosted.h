// What the layer needs of a process on the build machine, where threads play the processors.
#pragma once

#include "image/host.h"
#include "standin/layer/layer.h"
#include "standin/layer/module_loader.h"

namespace standin {

// Points the calling thread's GS at that processor's area.
void become_cpu(unsigned cpu);

// There is room for one module at a time.
load_result load_into_process(host::byte_span file, const char* cmdline,
                              export_table exports = kernel_exports());

}  // namespace standin
