// Emulating IN, OUT, INS and OUTS through the GHCB page.
#pragma once

#include "coco/sev/ghcb.h"

namespace boot {

// ES_RETRY means that a REP instruction has elements left, and must run again.
[[nodiscard]] es_result emulate_port_io(ghcb& page, es_em_ctxt& ctxt);

}  // namespace boot
