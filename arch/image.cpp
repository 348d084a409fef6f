// The symbols of the image's linker script, for C++.
#include "arch/image.h"

extern "C" const boot::u8 _head[], _end[], _payload[];
extern "C" const boot::build_constants _build_constants;

namespace boot::arch {

memory_range image_memory() { return {address_of(_head), address_of(_end) - address_of(_head)}; }

const u8* packed_payload() { return _payload; }

const build_constants& image_constants() { return _build_constants; }

}  // namespace boot::arch
