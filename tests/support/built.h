// Where the tests find what the build made.
#pragma once

#include "image/host.h"

namespace boot::test {

inline host::path built(const host::path& name) { return BUILD_FOLDER / name; }

}  // namespace boot::test
