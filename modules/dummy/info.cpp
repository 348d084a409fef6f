// What the module's file says about itself: the information strings and the notes.
#include "build_settings.h"
#include "kernel/module.h"

namespace boot {

template <typename Descriptor>
struct alignas(4) build_note {
  static constexpr char OWNER[] = "Quelt";

  u32 name_size = sizeof OWNER;
  u32 descriptor_size = sizeof(Descriptor);
  u32 type;
  char name[align_up(sizeof OWNER, 4)] = "Quelt";
  Descriptor descriptor;
};

struct build_notes {
  build_note<u32> flags{.type = 0x101, .descriptor = 0};
  build_note<char[sizeof KERNEL_RELEASE]> release{.type = 0x100, .descriptor = KERNEL_RELEASE};
};

extern "C" {

// Left to itself the compiler would align these more strictly than a reader of notes expects.
[[gnu::section(".note.Quelt")]] alignas(4) extern constexpr build_notes dummy_notes{};

// clang-format off
[[gnu::section(".modinfo")]] alignas(1) extern constexpr char dummy_modinfo[] =
    "alias=rtnl-link-dummy\0"
    "parm=numdummies:Number of dummy pseudo devices\0"
    "parmtype=numdummies:int\0"
    "vemoversion=" DISTRIBUTION_RELEASE "\0"
    "srcversion=" SOURCE_VERSION "\0"
    "depends=\0"
    "retpoline=Y\0"
    "intree=Y\0"
    "name=dummy\0"
    "vermagic=" KERNEL_RELEASE VERSION_MAGIC_OPTIONS;
// clang-format on
}

}  // namespace boot
