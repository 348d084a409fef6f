// PCI devices: their option ROMs, and stopping their DMA.
#include "efistub/pci.h"

#include "efistub/firmware/owned.h"
#include "efistub/print.h"
#include "unpacker/memcpy.h"
#include "unpacker/params.h"

namespace boot {
namespace {

constexpr u32 PCI_VENDOR_ID = 0x00;
constexpr u32 PCI_DEVICE_ID = 0x02;
constexpr u32 PCI_COMMAND = 0x04;
constexpr u32 PCI_CLASS = 0x0a;

constexpr u16 PCI_COMMAND_MASTER = bit(2);
constexpr u16 PCI_CLASS_VGA = 0x0300;
constexpr u16 PCI_CLASS_BRIDGE = 0x0604;

constexpr u64 MAX_ROM_SIZE = 16 * MIB;

enum class search { found, nothing, firmware_failed };

search find_devices(handle_list& handles) {
  u64 size;
  const efi_status status = handle_list::probe(pci_io::GUID, size);
  if (!failed(status) || status == EFI_NOT_FOUND) return search::nothing;
  if (status != EFI_BUFFER_TOO_SMALL) return search::firmware_failed;
  if (failed(handles.allocate(size))) {
    stub_error("Failed to allocate memory for 'pci_handle'");
    return search::nothing;
  }
  return failed(handles.locate(pci_io::GUID)) ? search::firmware_failed : search::found;
}

bool read_identity(pci_io device, pci_setup_rom& node) {
  if (failed(device.read(PCI_VENDOR_ID, node.vendor))) {
    stub_error("Failed to read rom->vendor");
    return false;
  }
  if (failed(device.read(PCI_DEVICE_ID, node.devid))) {
    stub_error("Failed to read rom->devid");
    return false;
  }
  pci_location at;
  if (failed(device.get_location(at))) return false;
  node.segment = at.segment;
  node.bus = at.bus;
  node.device = at.device;
  node.function = at.function;
  return true;
}

void capture_rom(boot_params& bp, pci_io device) {
  const memory_range rom = device.rom();
  if (rom.start == 0 || rom.size == 0 || rom.size > MAX_ROM_SIZE) return;
  pool_block<pci_setup_rom> node;
  const u32 size = sizeof *node + rom.size;
  if (failed(node.allocate(size))) {
    stub_error("Failed to allocate memory for 'rom'");
    return;
  }
  *node = {.pcilen = rom.size};
  if (!read_identity(device, *node)) return;
  memcpy(node->romdata(), pointer_to(rom.start), rom.size);
  append_setup_data(bp, node.release()->data, SETUP_DATA_PCI_ROM, size - sizeof(setup_data));
}

// A display keeps its driver, or the framebuffer would go with it.
bool is_to_be_disconnected(pci_io device) {
  pci_location at;
  u16 device_class;
  return !failed(device.get_location(at)) && at.bus != 0 && !failed(device.read(PCI_CLASS, device_class)) &&
         device_class != PCI_CLASS_VGA;
}

bool is_bridge(pci_io device) {
  u16 device_class;
  return !failed(device.read(PCI_CLASS, device_class)) && device_class == PCI_CLASS_BRIDGE;
}

// Bus mastering on a bridge lets every device behind it write memory that the kernel now owns.
void stop_bus_mastering(pci_io bridge) {
  u16 command;
  if (failed(bridge.read(PCI_COMMAND, command)) || (command & PCI_COMMAND_MASTER) == 0) return;
  if (failed(bridge.write(PCI_COMMAND, command & ~PCI_COMMAND_MASTER)))
    stub_error("Failed to disable PCI busmastering");
}

}  // namespace

void capture_pci_option_roms(boot_params& bp) {
  handle_list handles;
  if (find_devices(handles) != search::found) return;
  for (const efi_handle handle : handles)
    if (const auto device = protocol_on<pci_io>(handle); device.present()) capture_rom(bp, device);
}

void stop_bridge_bus_mastering() {
  handle_list handles;
  const search result = find_devices(handles);
  if (result == search::firmware_failed) stub_error("Failed to locate PCI I/O handles'");
  if (result != search::found) return;

  // Drivers first: one may need its device's DMA in order to stop it.
  for (const efi_handle handle : handles)
    if (const auto device = protocol_on<pci_io>(handle); device.present() && is_to_be_disconnected(device))
      disconnect_controller(handle);
  for (const efi_handle handle : handles)
    if (const auto device = protocol_on<pci_io>(handle); device.present() && is_bridge(device))
      stop_bus_mastering(device);
}

}  // namespace boot
