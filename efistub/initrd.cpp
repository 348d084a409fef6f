// The initial RAM disk.
#include "efistub/initrd.h"

#include "efistub/files.h"
#include "efistub/firmware/owned.h"
#include "efistub/measure.h"
#include "efistub/options.h"
#include "efistub/print.h"

namespace boot {
namespace {

constexpr char16_t INITRD_OPTION[] = u"initrd=";

constexpr struct {
  efi_device_path vendor_node{DEVICE_PATH_MEDIA, DEVICE_PATH_MEDIA_VENDOR, 20};
  efi_guid vendor = QUELT_EFI_INITRD_MEDIA_GUID;
  efi_device_path end{DEVICE_PATH_END, DEVICE_PATH_END_ENTIRE, 4};
} initrd_media_device_path;
static_assert(sizeof initrd_media_device_path == 24);

struct ramdisk {
  page_block pages;
  u64 size = 0;
};

// EFI_NOT_FOUND when nobody offers one.
efi_status load_from_device_path(u64 limit, ramdisk& disk) {
  const efi_device_path* path = &initrd_media_device_path.vendor_node;
  load_file2 source{};
  if (const efi_status status = device_path_protocol(path, load_file2::GUID, source.self)) return status;

  u64 room = 0, address;
  if (source.load(path, room, nullptr) != EFI_BUFFER_TOO_SMALL) return EFI_LOAD_ERROR;
  if (const efi_status status = alloc_pages_below(room, address, limit)) return status;
  disk.pages.replace({address, room});
  disk.size = room;
  if (failed(source.load(path, disk.size, pointer_to(address))) || disk.size > room) return EFI_LOAD_ERROR;
  stub_info("Loaded initrd from QUELT_EFI_INITRD_MEDIA_GUID device path");
  return EFI_SUCCESS;
}

efi_status load_from_files(loaded_image image, u64 soft_limit, u64 hard_limit, ramdisk& disk) {
  memory_range loaded;
  if (const efi_status status = load_files_from_option(
          image, INITRD_OPTION, sizeof INITRD_OPTION - sizeof(char16_t), soft_limit, hard_limit, loaded))
    return status;
  disk.pages.replace(loaded);
  disk.size = loaded.size;
  stub_info("Loaded initrd from command line option");
  return EFI_SUCCESS;
}

efi_status hand_over(ramdisk& disk, const quelt_efi_initrd*& record) {
  if (disk.size != 0 && !failed(measure_tagged_data(disk.pages.address(), disk.size, TAGGED_EVENT_INITRD)))
    stub_info("Measured initrd data into PCR 9");

  pool_block<quelt_efi_initrd> table;
  if (const efi_status status = table.allocate(sizeof *table)) return status;
  *table = {disk.pages.address(), disk.size};
  if (const efi_status status = install_config_table(QUELT_EFI_INITRD_MEDIA_GUID, table.get())) return status;
  disk.pages.release();
  record = table.release();
  return EFI_SUCCESS;
}

}  // namespace

efi_status load_initrd_image(loaded_image image, u64 soft_limit, u64 hard_limit,
                             const quelt_efi_initrd*& record) {
  if (stub_opt_noinitrd) return EFI_SUCCESS;
  ramdisk disk;
  efi_status status = load_from_device_path(hard_limit, disk);
  if (status == EFI_NOT_FOUND) {
    if (!image.present()) return EFI_SUCCESS;
    status = load_from_files(image, soft_limit, hard_limit, disk);
    if (status == EFI_UNSUPPORTED || status == EFI_NOT_READY) return EFI_SUCCESS;
  }
  if (!failed(status)) status = hand_over(disk, record);
  if (failed(status)) stub_error("Failed to load initrd: 0x%lx", status);
  return status;
}

}  // namespace boot
