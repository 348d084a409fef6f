// The text that `setup_header::kernel_version` points at, for loaders to show.
#include "build_settings.h"

extern "C" [[gnu::section(".version")]] const char version_text[] = VERSION_TEXT;
