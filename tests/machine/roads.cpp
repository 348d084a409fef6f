// The ways into the image, and what QEMU must be told to take each.
#include "tests/machine/roads.h"

#include "tests/machine/boot_sector.h"

namespace boot::test {
namespace {

// QEMU splits its list of modules at commas and spaces, so they get names that have neither.
std::string plain_name(const host::path& file, const host::path& link) {
  create_symlink(absolute(file), link);
  return link;
}

words multiboot_road(const boot_plan& plan, const host::scratch_folder& folder, const std::string& entry) {
  std::string modules = plain_name(plan.image, folder / "image");
  if (!plan.ramdisk.empty()) modules += "," + plain_name(plan.ramdisk, folder / "ramdisk");
  return {"-kernel", plain_name(built("tests/machine/loader/multiboot_loader.elf"), folder / "loader"),
          "-initrd", modules,
          "-append", "entry=" + entry + " " + plan.loader_options + " -- " + plan.cmdline};
}

words entry32_road(const boot_plan& plan, const host::scratch_folder& folder) {
  return multiboot_road(plan, folder, "32");
}

words entry64_road(const boot_plan& plan, const host::scratch_folder& folder) {
  return multiboot_road(plan, folder, "64");
}

// On the BIOS it takes the video mode from "vga=" on the command line.
words qemu_as_loader(const boot_plan& plan, const host::scratch_folder& folder) {
  words options = {"-kernel", plain_name(plan.image, folder / "image"), "-append", plan.cmdline};
  if (plan.ramdisk.empty()) return options;
  return options + words{"-initrd", plain_name(plan.ramdisk, folder / "ramdisk")};
}

struct uefi_firmware {
  const char* code;
  const char* variables;
  const char* boot_file;  // what it starts from a disk
  const char* test_loader;
};

constexpr uefi_firmware UEFI64 = {"OVMF_CODE_4M.fd", "OVMF_VARS_4M.fd", "BOOTX64.EFI", "efi_loader64.efi"};
constexpr uefi_firmware UEFI32 = {"OVMF32_CODE_4M.secboot.fd", "OVMF32_VARS_4M.fd", "BOOTIA32.EFI",
                                  "efi_loader32.efi"};
constexpr uefi_firmware UEFI64_SECURE = {"OVMF_CODE_4M.snakeoil.fd", "OVMF_VARS_4M.snakeoil.fd",
                                         "BOOTX64.EFI"};

words firmware_options(const uefi_firmware& firmware, const host::scratch_folder& folder) {
  const host::path shelf = "/usr/share/OVMF";
  host::write_file(folder / "variables", host::read_file(shelf / firmware.variables));
  return {"-machine", "q35,smm=on",
          "-drive",   "if=pflash,format=raw,readonly=on,file=" + (shelf / firmware.code).string(),
          "-drive",   "if=pflash,format=raw,file=" + (folder / "variables").string()};
}

// A FAT disk from which the firmware starts `program`.
words boot_disk(const uefi_firmware& firmware, const host::scratch_folder& folder, const host::path& program,
                const std::vector<host::path>& files) {
  const std::string disk = folder / "disk";
  u64 size = 16 * MIB + file_size(program);
  for (const host::path& file : files) size += file_size(file) * 9 / 8;
  host::run_checked({"mformat", "-i", disk, "-C", "-T", std::to_string(align_up(size, MIB) / 512), "::"});
  host::run_checked({"mmd", "-i", disk, "::EFI", "::EFI/BOOT"});
  host::run_checked({"mcopy", "-i", disk, program, std::string("::EFI/BOOT/") + firmware.boot_file});
  for (const host::path& file : files) host::run_checked({"mcopy", "-i", disk, file, "::"});
  return firmware_options(firmware, folder) + words{"-drive", "if=none,id=boot,format=raw,file=" + disk,
                                                    "-device", "virtio-blk-pci,drive=boot,bootindex=0"};
}

// Without a handover the image fetches the RAM disk itself, so the command line has to name it.
words efi_loader_road(const uefi_firmware& firmware, const boot_plan& plan,
                      const host::scratch_folder& folder, const std::string& entry) {
  std::vector<host::path> files = plan.disk_files;
  std::string orders = "entry=" + entry + " " + plan.loader_options + " -- " + plan.cmdline;
  files.emplace_back(plain_name(plan.image, folder / "image"));
  if (!plan.ramdisk.empty()) {
    files.emplace_back(plain_name(plan.ramdisk, folder / "ramdisk"));
    if (entry != "handover") orders += " initrd=ramdisk";
  }
  host::write_file(files.emplace_back(folder / "orders"), host::bytes_of(orders));
  return boot_disk(firmware, folder, built("tests/machine/loader") / firmware.test_loader, files);
}

// The firmware takes the image from QEMU, and offers the RAM disk through the load-file-2 protocol. 64-bit
// firmware then calls the PE entry and 32-bit firmware the handover entry. Loader options ask for the test
// loader.
words firmware_road(const uefi_firmware& firmware, const boot_plan& plan, const host::scratch_folder& folder,
                    const std::string& entry) {
  if (!plan.loader_options.empty()) return efi_loader_road(firmware, plan, folder, entry);
  return firmware_options(firmware, folder) + qemu_as_loader(plan, folder);
}

words uefi_road(const boot_plan& plan, const host::scratch_folder& folder) {
  if (plan.secure_boot) return boot_disk(UEFI64_SECURE, folder, plan.image, {});
  return firmware_road(UEFI64, plan, folder, "sections");
}

words handover32_road(const boot_plan& plan, const host::scratch_folder& folder) {
  return firmware_road(UEFI32, plan, folder, "handover");
}

words handover64_road(const boot_plan& plan, const host::scratch_folder& folder) {
  return efi_loader_road(UEFI64, plan, folder, "handover");
}

words compat_road(const boot_plan& plan, const host::scratch_folder& folder) {
  return efi_loader_road(UEFI32, plan, folder, "sections");
}

// The boot sector is a second BIOS loader for the tests. It loads no RAM disk, so `make run` leaves it out.
constexpr struct {
  const char* name;
  words (*options)(const boot_plan&, const host::scratch_folder&);
  bool offered = true;
} ROADS[] = {
    {"bios", qemu_as_loader},
    {"boot-sector", boot_sector_road, false},
    {"entry32", entry32_road},
    {"entry64", entry64_road},
    {"uefi", uefi_road},
    {"handover64", handover64_road},
    {"handover32", handover32_road},
    {"compat", compat_road},
};

}  // namespace

words road_options(const boot_plan& plan, const host::scratch_folder& folder) {
  std::string known;
  for (auto [name, options, offered] : ROADS) {
    if (plan.road == name) return options(plan, folder);
    if (offered) known += std::string(" ") + name;
  }
  throw host::failure("there is no road '" + plan.road + "'; the roads are" + known);
}

}  // namespace boot::test
