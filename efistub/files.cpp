// Loading the files that the load options name.
#include "efistub/files.h"

#include "efistub/firmware/owned.h"
#include "efistub/load_options.h"
#include "efistub/options.h"
#include "efistub/print.h"
#include "unpacker/memcpy.h"
#include "x86.h"

namespace boot {
namespace {

// Some firmware fails on larger reads.
constexpr u64 CHUNK_SIZE = MIB;

using file_name = char16_t[FILE_NAME_UNITS];

device_path_from_text devpath_from_text_cache;

// The files so far.
class file_region {
 public:
  file_region(u64 soft_limit, u64 hard_limit) : soft_limit_(soft_limit), hard_limit_(hard_limit) {}

  // Adds `size` bytes at the end and says where they are.
  efi_status grow(u64 size, u64& place) {
    const u64 total = saturating_add(total_, size);
    if (total > U64_MAX - PAGE_SIZE) return EFI_OUT_OF_RESOURCES;
    if (total > pages_.size())
      if (const efi_status status = move_to_new_pages(align_up(total, PAGE_SIZE))) return status;
    place = pages_.address() + total_;
    total_ = total;
    return EFI_SUCCESS;
  }

  memory_range release() { return {pages_.release().start, total_}; }

 private:
  efi_status move_to_new_pages(u64 size) {
    u64 address;
    efi_status status = EFI_OUT_OF_RESOURCES;
    if (soft_limit_ < hard_limit_) status = alloc_pages_below(size, address, soft_limit_);
    if (status == EFI_OUT_OF_RESOURCES) status = alloc_pages_below(size, address, hard_limit_);
    if (failed(status)) return status;
    memcpy(pointer_to(address), pointer_to(pages_.address()), total_);
    pages_.replace({address, size});
    return EFI_SUCCESS;
  }

  u64 soft_limit_;
  u64 hard_limit_;
  page_block pages_;
  u64 total_ = 0;
};

// Firmware may count a terminating zero unit in the size: the text ends at the first one, as the command line
// does.
void end_at_first_zero(load_options& window) {
  load_options rest = window;
  while (rest.has_unit() && rest.peek() != 0) rest.take();
  window.size -= rest.size;
}

// Moves `window` past the next `option` that has something behind it.
bool find_option(load_options& window, const char16_t* option, u32 option_bytes) {
  for (; window.size >= option_bytes + sizeof(char16_t); window.take()) {
    if (memcmp(window.data, option, option_bytes) != 0) continue;
    window.skip(option_bytes);
    return true;
  }
  return false;
}

void take_name(load_options& window, file_name& name) {
  while (window.has_unit() && (window.peek() == '/' || window.peek() == '\\')) window.take();
  unsigned length = 0;
  while (length < FILE_NAME_UNITS - 1 && window.has_unit()) {
    const char16_t unit = window.take();
    if (unit == 0 || unit == ' ' || unit == '\n') break;
    name[length++] = unit;
  }
  name[length] = 0;
}

void copy_name(const efi_device_path& node, file_name& name) {
  const size_t bytes = max<size_t>(node.length, sizeof node) - sizeof node;
  const size_t length = min<size_t>(bytes / sizeof(char16_t), FILE_NAME_UNITS - 1);
  memcpy(name, &node + 1, length * sizeof(char16_t));
  name[length] = 0;
}

efi_status open_volume(file_system volume, open_file& root) {
  const efi_status status = volume.open_volume(root);
  if (failed(status)) stub_error("Failed to open volume");
  return status;
}

// For a name that is a device path in text form, which is then reduced to the file's name on that volume.
efi_status open_named_volume(file_name& name, open_file& root) {
  if (!devpath_from_text_cache.present()) devpath_from_text_cache = find_protocol<device_path_from_text>();
  if (!devpath_from_text_cache.present()) return EFI_UNSUPPORTED;

  const pool_block path(devpath_from_text_cache.convert(name));
  const efi_device_path* rest = path.get();
  file_system volume{};
  if (rest == nullptr || failed(device_path_protocol(rest, file_system::GUID, volume.self)))
    return EFI_NOT_FOUND;
  if (rest->type != DEVICE_PATH_MEDIA || rest->sub_type != DEVICE_PATH_MEDIA_FILE) {
    stub_warning("Unexpected device path node type: (%x, %x)", rest->type, rest->sub_type);
    return EFI_LOAD_ERROR;
  }
  copy_name(*rest, name);
  return open_volume(volume, root);
}

efi_status open_own_volume(loaded_image image, open_file& root) {
  file_system volume{};
  if (const efi_status status = handle_protocol(image.device(), file_system::GUID, volume.self)) {
    stub_error("Failed to handle fs_proto");
    return status;
  }
  return open_volume(volume, root);
}

efi_status read_whole(const open_file& file, u64 place, u64 size) {
  while (size != 0) {
    const u64 asked = stub_opt_nochunk ? size : min(size, CHUNK_SIZE);
    u64 delivered = asked;
    if (const efi_status status = file.read(delivered, pointer_to(place))) return status;
    if (delivered == 0 || delivered > asked) return EFI_LOAD_ERROR;
    place += delivered;
    size -= delivered;
  }
  return EFI_SUCCESS;
}

efi_status append_contents(const open_file& file, file_region& region) {
  efi_file_info info;
  if (const efi_status status = file.get_info(info)) {
    stub_error("Failed to get file info");
    return status;
  }
  u64 place;
  if (const efi_status status = region.grow(info.file_size, place)) {
    stub_error("Failed to allocate memory for files");
    return status;
  }
  const efi_status status = read_whole(file, place, info.file_size);
  if (failed(status)) stub_error("Failed to read file");
  return status;
}

efi_status append_file(loaded_image image, file_name& name, file_region& region) {
  open_file root, file;
  efi_status status = open_named_volume(name, root);
  if (status == EFI_UNSUPPORTED || status == EFI_NOT_FOUND) status = open_own_volume(image, root);
  if (failed(status)) return status;

  for (char16_t* unit = name; *unit != 0; unit++)
    if (*unit == '/') *unit = '\\';
  status = root.open_for_reading(name, file);
  if (!failed(status)) return append_contents(file, region);
  stub_error("Failed to open file: %ls", name);
  return status;
}

}  // namespace

efi_status load_files_from_option(loaded_image image, const char16_t* option, u32 option_bytes,
                                  u64 soft_limit, u64 hard_limit, memory_range& loaded) {
  load_options window(image);
  unwrap_load_option_descriptor(window);
  end_at_first_zero(window);

  file_region region(soft_limit, hard_limit);
  while (find_option(window, option, option_bytes)) {
    file_name name;
    take_name(window, name);
    if (const efi_status status = append_file(image, name, region)) return status;
  }
  loaded = region.release();
  return loaded.size != 0 ? EFI_SUCCESS : EFI_NOT_READY;
}

}  // namespace boot
