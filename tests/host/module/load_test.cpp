// Loading and unloading: the module's two routines, and what the loader refuses.
#include <set>

#include "image/elf_file.h"
#include "kernel/module_file.h"
#include "kernel/percpu.h"
#include "tests/host/module/module_fixture.h"

namespace boot::test {
namespace {

using Load = module_fixture;

TEST_F(Load, TheParameterSaysHowManyDevicesThereAre) {
  const struct {
    const char* cmdline;
    std::vector<std::string> names;
  } cases[] = {
      {"numdummies=2 other.numdummies=2", {"dummy0"}},
      {"dummy.numdummies=0", {}},
      {"dummy.numdummies=-1", {}},
      {"dummy.numdummies=-2147483648", {}},
      {"quiet dummy.numdummies=3 debug", {"dummy0", "dummy1", "dummy2"}},
  };
  for (const auto& [cmdline, names] : cases) {
    SCOPED_TRACE(cmdline);
    ASSERT_TRUE(load(cmdline)) << result.reason;
    EXPECT_EQ(device_names(), names);
    std::set<host::bytes> addresses;
    for (const std::string& name : names) addresses.insert(address_bytes(*find_device(name.c_str())));
    EXPECT_EQ(addresses.size(), names.size());

    EXPECT_EQ(create_link("dummy", "later", nullptr), 0);
    unload();
    expect_nothing_left();
  }
}

TEST_F(Load, AValueThatIsNoIntegerIsRefused) {
  for (const std::string value :
       {"", "-", "3x", "2147483648", "-2147483649", "000000000000000000000000000000001"}) {
    EXPECT_FALSE(load("dummy.numdummies=" + value)) << value;
    EXPECT_THAT(result.reason, testing::MatchesRegex("bad value .* for dummy.numdummies"));
  }
}

// The calls of the init routine, one word each, and the one that is to fail.
struct {
  std::string trace;
  std::string failing;
  int successes_left;

  bool fails(const std::string& call) {
    trace += call + " ";
    return call == failing && successes_left-- == 0;
  }
} calls;

TEST_F(Load, AFailureAtAnyPointLeavesNothingBehind) {
  replace("__rtnl_link_register",
          [](rtnl_link_ops* ops) { return calls.fails("kind") ? -7 : __rtnl_link_register(ops); });
  replace("alloc_netdev_mqs",
          [](int size, const char* name, u8 type, void (*setup)(net_device*), unsigned tx, unsigned rx) {
            return calls.fails("allocate") ? nullptr : alloc_netdev_mqs(size, name, type, setup, tx, rx);
          });
  replace("register_netdevice",
          [](net_device* dev) { return calls.fails("register") ? -5 : register_netdevice(dev); });
  replace("__alloc_percpu_gfp", [](size_t size, size_t alignment, u32 flags) {
    return calls.fails("counters") ? nullptr : __alloc_percpu_gfp(size, alignment, flags);
  });
  replace("free_netdev", [](net_device* dev) {
    calls.trace += "free ";
    free_netdev(dev);
  });
  replace("__SCT__cond_resched", [] { calls.trace += "yield "; });

  const std::string device = "allocate register counters yield ";
  const struct {
    const char* failing;
    int successes, error;
    std::string trace;
  } cases[] = {
      {"kind", 0, -7, "kind "},
      {"allocate", 0, -12, "kind allocate yield "},
      {"allocate", 1, -12, "kind " + device + "allocate yield "},
      {"register", 0, -5, "kind allocate register free yield "},
      {"register", 2, -5, "kind " + device + device + "allocate register free yield "},
      {"counters", 1, -12, "kind " + device + "allocate register counters free yield "},
      {"nothing", 0, 0, "kind " + device + device + device},
  };
  for (const auto& [failing, successes, error, trace] : cases) {
    SCOPED_TRACE(trace);
    calls = {"", failing, successes};
    EXPECT_EQ(load("dummy.numdummies=3"), error == 0);
    EXPECT_EQ(result.init_result, error);
    EXPECT_EQ(calls.trace, trace);
    if (error != 0) expect_nothing_left();
  }
}

// The parameter is read again before each device, so a change made meanwhile counts.
TEST_F(Load, TheParameterIsReadBeforeEachDevice) {
  static int* parameter;
  static const param_operations recording = {.set = [](const char* text, const kernel_param* param) {
    parameter = static_cast<int*>(param->arg);
    return param_ops_int.set(text, param);
  }};
  export_named("param_ops_int").address = &recording;
  replace("register_netdevice", [](net_device* dev) {
    *parameter = 2;
    return register_netdevice(dev);
  });
  ASSERT_TRUE(load("dummy.numdummies=5")) << result.reason;
  EXPECT_EQ(device_names(), (std::vector<std::string>{"dummy0", "dummy1"}));
}

TEST_F(Load, APositiveResultOfRegisteringADeviceIsASuccess) {
  replace("register_netdevice", [](net_device* dev) { return register_netdevice(dev) + 1; });
  EXPECT_TRUE(load("dummy.numdummies=2")) << result.reason;
  EXPECT_EQ(device_names().size(), 2U);
}

TEST_F(Load, AKindOfTheSameNameIsLeftAlone) {
  rtnl_link_ops other{.kind = "dummy", .validate = [](nlattr**, nlattr**, extended_ack*) { return -1234; }};
  down_write(&pernet_ops_rwsem);
  rtnl_lock();
  __rtnl_link_register(&other);
  rtnl_unlock();
  up_write(&pernet_ops_rwsem);

  EXPECT_FALSE(load());
  EXPECT_EQ(result.init_result, -17);
  EXPECT_THAT(device_names(), testing::IsEmpty());
  EXPECT_EQ(create_link("dummy", "asked", nullptr), -1234);
  rtnl_link_unregister(&other);
}

// The other tests rely on this.
TEST_F(Load, TheLayerNoticesLocksInTheWrongOrderAndWhatIsLeft) {
  rtnl_lock();
  down_write(&pernet_ops_rwsem);
  EXPECT_STREQ(take_misuse(), "the locks are taken in the wrong order");
  up_write(&pernet_ops_rwsem);
  EXPECT_STREQ(take_misuse(), "the locks are released in the wrong order");
  EXPECT_STREQ(leftover(), "a lock is still held");
  rtnl_unlock();

  static void* forgotten;
  replace("down_write", [](sleeping_lock*) {});
  replace("free_percpu", [](void* object) { forgotten = object; });
  load_device();
  EXPECT_STREQ(take_misuse(), "the configuration changes without both locks");
  EXPECT_STREQ(leftover(), "a kind is still registered");
  unload();
  EXPECT_STREQ(leftover(), "a per-CPU object is still allocated");
  free_percpu(forgotten);
}

TEST_F(Load, AKernelWithOtherExportsRefusesTheFile) {
  for (exported_symbol& symbol : exports) {
    const exported_symbol original = symbol;
    symbol.crc ^= 1;
    EXPECT_FALSE(load());
    EXPECT_EQ(result.reason, std::string("wrong CRC for ") + original.name);
    symbol = {"something_else", original.crc, original.address};
    EXPECT_FALSE(load());
    EXPECT_EQ(result.reason, std::string("unknown import ") + original.name);
    symbol = original;
  }
}

TEST_F(Load, AFileThatIsCutShortIsRefused) {
  while (!file.empty()) {
    file.pop_back();
    ASSERT_FALSE(load()) << file.size();
    ASSERT_STREQ(result.reason, "the file is cut short or not signed");
  }
}

TEST_F(Load, ADamagedFileIsRefusedWithTheReason) {
  const host::elf_file elf(file);
  const auto contents = [&](const char* section) { return elf.find_section(section)->sh_offset; };
  const auto header = [&](const char* section) {
    return elf.header().e_shoff + elf.find_section(section)->index * sizeof(Elf64_Shdr);
  };
  const u64 first_place = contents(".text") + elf.relocations(*elf.find_section(".rela.text")).at(0).r_offset;
  const u64 trailer = file.size() - 40;
  const auto text = [&](std::string_view wanted) -> u64 {
    return std::search(file.begin(), file.end(), wanted.begin(), wanted.end()) - file.begin();
  };
  const struct {
    u64 offset;
    u8 value;
    const char* reason;
  } cases[] = {
      {file.size() - 32, 0x7f, "the file is cut short or not signed"},
      {offsetof(Elf64_Ehdr, e_machine), EM_386, "not a relocatable object for x86-64"},
      {EI_CLASS, ELFCLASS32, "not a relocatable object for x86-64"},
      {EI_DATA, ELFDATA2MSB, "not a relocatable object for x86-64"},
      {EI_VERSION, 2, "not a relocatable object for x86-64"},
      {trailer + offsetof(module_signature, algo), 1, "the file is cut short or not signed"},
      {trailer + offsetof(module_signature, key_id_len), 20, "the file is cut short or not signed"},
      {trailer + offsetof(module_signature, __pad) + 2, 1, "the file is cut short or not signed"},
      {offsetof(Elf64_Ehdr, e_shnum), 200, "too many sections"},
      {offsetof(Elf64_Ehdr, e_shoff) + 7, 0xff, "the section headers are cut short"},
      {header(".text") + offsetof(Elf64_Shdr, sh_size) + 7, 0xff, "a section is cut short"},
      {header(".bss") + offsetof(Elf64_Shdr, sh_size) + 7, 0xff, "the module is too large"},
      {text("vermagic=") + 9, 'X', "wrong version magic \"X"},
      {text("modversions ") + 11, '\0', "wrong version magic"},
      {text("vermagic="), 'X', "no version magic"},
      {contents("__versions") + 8, 'X', "no CRC for __alloc_percpu_gfp"},
      {contents(".rela.text") + 7, 0xff, "a relocation lies outside its section"},
      {contents(".rela.text") + 8, R_X86_64_GOTPCREL, "unknown relocation type 9"},
      {contents(".rela.text") + 15, 1, "a relocation names no symbol"},
      {contents(".rela.text") + 21, 1, "a relocation does not reach"},
      {header(".rela.text") + offsetof(Elf64_Shdr, sh_info), 0xff, "a relocation table names no section"},
      {header(".rela.text") + offsetof(Elf64_Shdr, sh_type), SHT_REL, "a relocation table without addends"},
      {first_place + 3, 0x01, "a relocation's place is not zero"},
      {header(".gnu.linkonce.this_module") + offsetof(Elf64_Shdr, sh_size), 0x88, "no module record"},
  };
  for (auto [offset, value, reason] : cases) {
    file = elf.data();
    file[offset] = value;
    EXPECT_FALSE(load());
    EXPECT_THAT(result.reason, testing::StartsWith(reason));
  }
}

}  // namespace
}  // namespace boot::test
