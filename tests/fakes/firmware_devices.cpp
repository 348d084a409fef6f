// The optional protocols of the fake firmware.
#include "tests/fakes/firmware_devices.h"

#include <memory>
#include <utility>

namespace boot::fake {
namespace {

using arguments = firmware::arguments;
using host::bytes;

// Both a PCI device and a display that sits on PCI install this protocol.
constexpr char PCI_IO_GUID[] = "4cf5b200-68b8-4ca5-9eec-b23e3f50029a";

// The length field counts the four header bytes as well: two bytes of data make a node of six
// bytes whose length says 6.
bytes path_node(u8 type, u8 sub_type, host::byte_span data) {
  bytes node{type, sub_type};
  host::append(node, host::record_bytes(static_cast<u16>(4 + data.size())));
  host::append(node, data);
  return node;
}

bytes volume_node(u8 name) { return path_node(1, 4, bytes{name, 0}); }

// The key is the node's raw bytes with no end node after them. A second device with an equal node
// would replace the handle of the first.
void add_device_path(firmware& on, const bytes& node, u64 handle) {
  on.device_paths[std::string(node.begin(), node.end())] = handle;
}

// Nine 32-bit words make 36 bytes, and QueryMode reports that number as the size, so the two must
// change together.
bytes mode_information(const display_mode& mode) {
  const auto [red, green, blue, reserved] = mode.masks;
  const u32 words[] = {0, mode.width, mode.height, mode.format, red, green, blue, reserved, mode.line_pixels};
  return bytes_at(address_of(words), sizeof words);
}

}  // namespace

random_source::random_source(firmware& on) {
  const auto get = [this](const arguments& a) {
    const bool raw = a[1] != 0;
    // A null algorithm asks for the default one, so the GUID is read just when there is one. With
    // `has_raw` off, the raw algorithm is refused like an unknown one.
    if (raw && (!has_raw || guid_text(a[1]) != "e43176d7-b6e8-4827-b784-7ffdc4b68561"))
      return EFI_UNSUPPORTED;
    // `draw` is looked up at the time of the call, so a test may replace it after the device is
    // installed.
    write_bytes(a[3], draw(a[2], raw));
    return EFI_SUCCESS;
  };
  on.add_handle(
      {{"3152bca5-eade-433d-862e-c01cdc291f44", on.record(0, {{1, on.function("GetRNG", "ppwp", get)}})}});
}

volume::volume(firmware& on, char name) {
  const std::string label = name != 0 ? std::string{name, ':'} : "own";
  const auto open_volume = [this, &on, label](const arguments& a) {
    // The root is a file with the empty name. It counts in `open_handles` like other files and
    // needs a Close of its own.
    const u64 root = open(on, u"");
    // This must follow `open`, which has just labelled the record with the empty name.
    on.labels[root] = label + " root";
    on.write_word(a[1], root);
    return EFI_SUCCESS;
  };
  // The image's own volume adds its file system to the handle that the image was loaded from; a
  // named one gets a fresh handle.
  const u64 handle = name != 0 ? on.add_handle({}) : on.image_device;
  const u64 file_system = on.record(8, {{0, on.function("OpenVolume", "pp", open_volume)}});
  on.handles[handle]["964e5b22-6459-11d2-8e39-00a0c969723b"] = file_system;
  on.labels[file_system] = label;
  add_device_path(on, volume_node(name), handle);
}

// Makes one open file. The closures share `state` through a shared pointer, so that Close is seen
// by Open on the same handle, while a second open of the same name starts at position 0 with a
// state of its own.
u64 volume::open(firmware& on, const std::u16string& name) {
  struct state {
    u64 position = 0;
    bool closed = false;
  };
  const auto file = std::make_shared<state>();
  const auto open_file = [this, &on, file](const arguments& a) {
    // Misuse throws, whereas a missing file is a status that the caller has to cope with. Mode 1
    // is read-only access.
    if (file->closed || a[3] != 1 || a[4] != 0) throw refused("Open with wrong arguments");
    // The name is logged before the lookup, so `opened` also lists the files that were not found.
    // Names are whole keys of `files` and are not joined to the name of the handle they are opened
    // from.
    if (!files.contains(opened.emplace_back(utf16_at(a[2])))) return EFI_NOT_FOUND;
    on.write_word(a[1], open(on, opened.back()));
    return EFI_SUCCESS;
  };
  const auto close = [this, file](const arguments&) {
    // The exchange marks the file closed and tells whether it was closed before, so the counter
    // drops once per handle.
    if (std::exchange(file->closed, true)) throw refused("a file was closed twice");
    open_handles--;
    return EFI_SUCCESS;
  };
  const auto read = [this, &on, file, name](const arguments& a) {
    const bytes& contents = files.at(name);
    const u64 reported = reported_read(reads.emplace_back(on.read_word(a[1])));
    // The data is limited by the size asked for, by what `reported_read` says and by the rest of
    // the file. Asked for 100 bytes with 40 left, it delivers 40, and at the end of the file 0.
    const u64 length = min(min(reported, reads.back()), contents.size() - file->position);
    write_bytes(a[2], host::slice(contents, file->position, length));
    file->position += length;
    // A `reported_read` above the size asked for is passed on as it is, though no more data is
    // written: asked for 100 and reporting 150, the caller is told 150. Otherwise the caller
    // learns the true length.
    on.write_word(a[1], reported > reads.back() ? reported : length);
    return EFI_SUCCESS;
  };
  const auto get_info = [this, &on, name](const arguments& a) {
    // The fixed part of the file information takes 80 bytes with the file size at offset 8, and
    // the terminated name follows. The name "a" thus needs 84 bytes.
    bytes info(80);
    // A claimed size changes this answer alone; Read still delivers the real contents.
    store<u64>(&info[8], claimed_sizes.contains(name) ? claimed_sizes[name] : files.at(name).size());
    host::append(info, utf16_bytes(name + u'\0'));
    if (guid_text(a[1]) != "09576e92-6d3f-11d2-8e39-00a0c969723b") return EFI_UNSUPPORTED;
    if (on.read_word(a[2]) < info.size()) return EFI_BUFFER_TOO_SMALL;
    write_bytes(a[3], info);
    return EFI_SUCCESS;
  };
  open_handles++;
  // The numbers are the places of these functions in the EFI file protocol, behind its 8-byte
  // revision.
  const u64 record = on.record(8, {{0, on.function("Open", "pppqq", open_file)},
                                   {1, on.function("Close", "p", close)},
                                   {3, on.function("Read", "ppp", read)},
                                   {7, on.function("GetInfo", "pppp", get_info)}});
  on.labels[record] = std::string(name.begin(), name.end());
  return record;
}

path_parser::path_parser(firmware& on) {
  // Turns "V:NAME" into a volume node, a file node and an end node. "V:" gives no file node, a
  // plain "NAME" no volume node, and an empty text gives null.
  const auto convert = [&on](const arguments& a) -> u64 {
    std::u16string text = utf16_at(a[0]);
    if (text.empty()) return 0;
    bytes path;
    if (text.size() >= 2 && text[1] == ':') {
      path = volume_node(text[0]);
      text.erase(0, 2);
    }
    // A trailing star stands for a name that is longer than the stub has room for.
    if (text.ends_with('*')) text.resize(300, 'x');
    if (!text.empty()) host::append(path, path_node(4, 4, utf16_bytes(text)));
    // The end node is a bare header of four bytes.
    host::append(path, path_node(0x7f, 0xff, {}));
    return on.pool(path);
  };
  on.add_handle({{"05c99a21-c70f-4ad2-8a5f-35df3343f51e",
                  on.record(0, {{1, on.function("ConvertTextToDevicePath", "p", convert)}})}});
}

ramdisk_source::ramdisk_source(firmware& on, bytes contents) {
  const auto load_file = [&on, contents = std::move(contents)](const arguments& a) {
    // The path must already stand at its end node, whose bytes 7f ff 04 00 read as this
    // little-endian number, and the boot policy must be false.
    if (a[2] != 0 || load<u32>(pointer_to(a[1])) != 0x0004ff7f) return EFI_INVALID_PARAMETER;
    const u64 room = on.read_word(a[3]);
    // The size is written before the buffer is judged, so a first call with a null buffer learns
    // how much to allocate for the second.
    on.write_word(a[3], contents.size());
    if (a[4] == 0 || room < contents.size()) return EFI_BUFFER_TOO_SMALL;
    write_bytes(a[4], contents);
    return EFI_SUCCESS;
  };
  const bytes vendor{0x27, 0xe4, 0x68, 0x55, 0xfc, 0x68, 0x3d, 0x4f,
                     0xac, 0x74, 0xca, 0x55, 0x52, 0x31, 0xcc, 0x68};
  add_device_path(on, path_node(4, 3, vendor),
                  on.add_handle({{"4006c0c1-fcb3-403e-996d-4a6c8724e06d",
                                  on.record(0, {{0, on.function("LoadFile", "ppwpp", load_file)}})}}));
}

measurer::measurer(firmware& on, kind which) {
  const auto get_log = [this](const arguments& a) {
    // Without this test, the lookups below would add an empty log for an unknown format.
    if (!logs.contains(a[1])) return EFI_INVALID_PARAMETER;
    store(pointer_to(a[2]), logs[a[1]].first);
    store(pointer_to(a[3]), logs[a[1]].second);
    store<u8>(pointer_to(a[4]), 0);
    return EFI_SUCCESS;
  };
  const auto extend = [this](const arguments& a) {
    if (a[1] != 0) return EFI_INVALID_PARAMETER;
    // The event record begins with its own size in 32 bits, which tells how much of it to keep.
    events.push_back({bytes_at(a[2], a[3]), bytes_at(a[4], load<u32>(pointer_to(a[4])))});
    return EFI_SUCCESS;
  };
  const auto map_pcr = [](const arguments& a) {
    // Registers from 8 up map to 3 and the lower ones to 1: 9 gives 3, and 4 gives 1.
    store<u32>(pointer_to(a[2]), a[1] >= 8 ? 3 : 1);
    return EFI_SUCCESS;
  };
  // The two protocols agree on the places of these two functions. The third place differs between
  // them, so the mapping is added for the confidential kind alone.
  std::map<unsigned, u64> members{{1, on.function("GetEventLog", "pwppp", get_log)},
                                  {2, on.function("HashLogExtendEvent", "pqqqp", extend)}};
  if (which == confidential) members[3] = on.function("MapPcrToMrIndex", "pwp", map_pcr);
  on.add_handle(
      {{which == tpm ? "607f766c-7455-42be-930b-e4d76db2720f" : "96751a3d-72f4-41a6-a794-ed5d0e67ae6b",
        on.record(0, members)}});
}

graphics_device::graphics_device(firmware& on, std::vector<display_mode> modes, u64 framebuffer,
                                 bool is_console) {
  // The mode record: the number of modes, the current mode, a pointer to its information, the size
  // of that, and the 64-bit framebuffer address. With 8-byte words it takes 32 bytes and the
  // address is at 24; with 4-byte words it takes 24 and the address is at 16.
  const u64 state = on.place(bytes(16 + 2 * on.word));
  store<u32>(pointer_to(state), modes.size());
  store(pointer_to(state + 8 + 2 * on.word), framebuffer);
  // This copies `modes` and so must come before `query`, which moves them away. It also runs once
  // below to select mode 0, so at least one mode is needed.
  const auto set = [&on, state, modes](const arguments& a) {
    store<u32>(pointer_to(state + 4), a[1]);
    on.write_word(state + 8, on.place(mode_information(modes.at(a[1]))));
    return EFI_SUCCESS;
  };
  const auto query = [&on, modes = std::move(modes)](const arguments& a) {
    on.write_word(a[2], 36);
    on.write_word(a[3], on.pool(mode_information(modes.at(a[1]))));
    return EFI_SUCCESS;
  };
  set({});
  const u64 handle = on.add_handle(
      {{"9042a9de-23dc-4a38-96fb-7aded080516a", on.record(0, {{0, on.function("QueryMode", "pwpp", query)},
                                                              {1, on.function("SetMode", "pw", set)},
                                                              {3, state}})}});
  // The interface is null, as the presence of the protocol on the handle is the whole message.
  if (is_console) on.handles[handle]["d3b36f2c-d551-11d4-9a46-0090273fc14d"] = 0;
}

uga_display::uga_display(firmware& on, u32 width, u32 height, bool on_pci) {
  const auto get_mode = [=](const arguments& a) {
    const u32 values[] = {width, height, 24, 60};
    // Argument 0 is the protocol itself, so the four results go to arguments 1 to 4, as 32-bit
    // values.
    for (unsigned i = 0; i < count_of(values); i++) store(pointer_to(a[1 + i]), values[i]);
    return EFI_SUCCESS;
  };
  const u64 handle = on.add_handle({});
  // This interface has no functions; it just shows that the display's handle is a PCI device.
  if (on_pci) on.handles[handle][PCI_IO_GUID] = on.record(0, {{20, 0}});
  on.handles[handle]["982c298b-f4fa-41cb-b838-77aa688fb839"] =
      on.record(0, {{0, on.function("GetMode", "ppppp", get_mode)}});
}

pci_device::pci_device(firmware& on, u8 bus, u8 slot, u16 device_class, const bytes& rom, rom_image image)
    : config{{0, 0x1234}, {2, 0x5600 + slot}, {4, 0x0007}, {10, device_class}} {
  const auto access = [this](bool write, const arguments& a) {
    // Width 1 means 16 bits, which is the size of the entries in `config`. An offset that has no
    // entry makes `at` throw.
    if (a[1] != 1 || a[3] != 1) throw refused("not one word of the configuration space");
    if (write) config.at(a[2]) = load<u16>(pointer_to(a[4]));
    // After a write this puts the same value back, so reading and writing can share the line.
    store(pointer_to(a[4]), config.at(a[2]));
    return EFI_SUCCESS;
  };
  const auto locate = [&on, bus, slot](const arguments& a) {
    const u64 values[] = {7, bus, slot, 1};
    for (unsigned i = 0; i < count_of(values); i++) on.write_word(a[1 + i], values[i]);
    return EFI_SUCCESS;
  };
  // The address is null for a ROM that is not placed, while the record below still gives its size.
  const u64 image_address = rom.empty() || image == not_placed ? 0 : on.place(rom);
  // The ROM size is a 64-bit field, so the image pointer is one word further on 64-bit firmware,
  // at 19, and two words further on 32-bit firmware, at 20.
  const u64 interface = on.record(0, {{6, on.function("Pci.Read", "pwwwp", std::bind_front(access, false))},
                                      {7, on.function("Pci.Write", "pwwwp", std::bind_front(access, true))},
                                      {14, on.function("GetLocation", "ppppp", locate)},
                                      {18, rom.size()},
                                      {18 + 8 / on.word, image_address}});
  handle = on.add_handle({{PCI_IO_GUID, interface}});
}

property_store::property_store(firmware& on, bytes properties, u64 version) {
  // The function is mutable because it owns the properties and lets them grow between calls.
  const auto get_all = [this, properties = std::move(properties)](const arguments& a) mutable {
    const u32 room = load<u32>(pointer_to(a[2]));
    store<u32>(pointer_to(a[2]), properties.size());
    if (room >= properties.size()) {
      write_bytes(a[1], properties);
      return EFI_SUCCESS;
    }
    // Growth is used up by the first short answer. With 100 bytes and a growth of 8, the first
    // call reports 100, a second with room for 100 is short again and reports 108, and a third
    // with 108 succeeds.
    properties.resize(properties.size() + std::exchange(growth, 0), '+');
    return short_answer;
  };
  on.add_handle({{"91bd12fe-f6c3-44fb-a5b7-5122ab303ae0",
                  on.record(0, {{0, version}, {4, on.function("GetAll", "ppp", get_all)}})}});
}

// The text gives the attributes before the range, unlike the parameters. The status is returned so
// that callers can pass it straight on.
efi_status memory_protection::note(const std::string& what, u64 start, u64 size, u64 attributes) {
  changes.push_back(what + " " + host::hex(attributes) + " " + host::hex(start) + "+" + host::hex(size));
  return EFI_SUCCESS;
}

memory_protection::memory_protection(firmware& on) {
  const auto change = [this, &on](const char* what, const arguments& a) {
    // Keeps what the range holds at the moment it becomes read-only, by its start address.
    if (std::string(what) == "set" && (a[3] & EFI_MEMORY_RO) != 0) on.read_only[a[1]] = bytes_at(a[1], a[2]);
    return note(what, a[1], a[2], a[3]);
  };
  on.add_handle(
      {{"f4560cf6-40ec-4b4a-a192-bf1d57d0b189",
        on.record(0,
                  {{1, on.function("SetMemoryAttributes", "pqqq", std::bind_front(change, "set"))},
                   {2, on.function("ClearMemoryAttributes", "pqqq", std::bind_front(change, "clear"))}})}});
}

memory_protection::memory_protection(firmware& on, std::vector<space> spaces) {
  const auto describe = [&on, spaces = std::move(spaces)](const arguments& a) {
    for (const space& each : spaces) {
      // The subtraction is unsigned, so one comparison checks both ends. For a space of 0x1000
      // bytes at 0x1000, the address 0xfff wraps to a huge number and 0x2000 gives 0x1000; both
      // are passed over.
      if (a[0] - each.start >= each.size) continue;
      const u64 words[] = {each.start, each.size, U64_MAX, each.attributes, each.type, 0, 0};
      // With 4-byte handles the descriptor is 48 bytes long instead of 56.
      write_bytes(a[1], host::record_bytes(words).first(on.word == 8 ? 56 : 48));
      return EFI_SUCCESS;
    }
    return EFI_NOT_FOUND;
  };
  // These services take no protocol pointer, so their arguments start at 0 and not at 1.
  const auto change = [this](const arguments& a) { return note("make", a[0], a[1], a[2]); };
  const u64 table = on.record(24, {{4, on.function("GetMemorySpaceDescriptor", "qp", describe)},
                                   {5, on.function("SetMemorySpaceAttributes", "qqq", change)}});
  // The signature fills the first 8 bytes of the 24-byte table header, which the functions follow.
  write_bytes(table, host::bytes_of("DXE_SERV"));
  on.install_table("05ad34ba-6f02-4214-952e-4da0398e2bb9", table);
}

acceptance_protocol::acceptance_protocol(firmware& on) {
  const u64 allow = on.function("AllowUnacceptedMemory", "p", [](const arguments&) { return EFI_SUCCESS; });
  on.add_handle({{"c5a010fe-38a7-4531-8a4a-0500d2fd1649", on.record(0, {{0, allow}})}});
}

}  // namespace boot::fake
