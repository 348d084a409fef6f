// The ways into the image, and what QEMU must be told to take each.
#include "tests/machine/roads.h"

#include "tests/machine/boot_sector.h"

namespace boot::test {
namespace {

// QEMU splits its list of modules at commas and spaces, so they get names that have neither.
std::string module_path(const host::path& file, const host::path& link) {
  create_symlink(absolute(file), link);
  return link;
}

words multiboot_road(const boot_plan& plan, const host::scratch_folder& folder, const std::string& entry) {
  std::string modules = module_path(plan.image, folder / "image");
  if (!plan.ramdisk.empty()) modules += "," + module_path(plan.ramdisk, folder / "ramdisk");
  return {"-kernel", module_path(built("tests/machine/loader/multiboot_loader.elf"), folder / "loader"),
          "-initrd", modules,
          "-append", "entry=" + entry + " " + plan.loader_options + " -- " + plan.cmdline};
}

words entry32_road(const boot_plan& plan, const host::scratch_folder& folder) {
  return multiboot_road(plan, folder, "32");
}

words entry64_road(const boot_plan& plan, const host::scratch_folder& folder) {
  return multiboot_road(plan, folder, "64");
}

// QEMU is the loader. It takes the video mode from "vga=" on the command line.
words bios_road(const boot_plan& plan, const host::scratch_folder& folder) {
  words options = {"-kernel", module_path(plan.image, folder / "image"), "-append", plan.cmdline};
  if (plan.ramdisk.empty()) return options;
  return options + words{"-initrd", module_path(plan.ramdisk, folder / "ramdisk")};
}

constexpr struct {
  const char* name;
  words (*options)(const boot_plan&, const host::scratch_folder&);
} ROADS[] = {
    {"bios", bios_road},
    {"boot-sector", boot_sector_road},
    {"entry32", entry32_road},
    {"entry64", entry64_road},
};

}  // namespace

words road_options(const boot_plan& plan, const host::scratch_folder& folder) {
  std::string known;
  for (auto [name, options] : ROADS) {
    if (plan.road == name) return options(plan, folder);
    known += std::string(" ") + name;
  }
  throw host::failure("there is no road '" + plan.road + "'; the roads are" + known);
}

}  // namespace boot::test
