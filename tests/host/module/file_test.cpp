// The module's file: its sections, symbols, strings and signature, and the tool that finishes it.
#include <gmock/gmock.h>
#include <zlib.h>

#include <set>

#include "build_settings.h"
#include "image/elf_file.h"
#include "standin/layer/declaration_crc.h"
#include "tests/support/built.h"

namespace boot::test {
namespace {

using strings = std::vector<std::string>;
using testing::HasSubstr;

strings split(const std::string& text, char separator = ' ') {
  strings pieces;
  std::istringstream stream(text);
  for (std::string piece; std::getline(stream, piece, separator);) pieces.push_back(piece);
  return pieces;
}

const strings IMPORTS = split(
    "__alloc_percpu_gfp nr_cpu_ids __cpu_possible_mask _find_next_bit ether_setup get_random_bytes "
    "pernet_ops_rwsem down_write rtnl_lock __rtnl_link_register __SCT__cond_resched alloc_netdev_mqs "
    "register_netdevice free_netdev __rtnl_link_unregister rtnl_unlock up_write rtnl_link_unregister "
    "param_ops_int ethtool_op_get_ts_info eth_mac_addr eth_validate_addr __fentry__ __x86_return_thunk "
    "netif_carrier_on netif_carrier_off dev_lstats_read this_cpu_off skb_clone_tx_timestamp consume_skb "
    "skb_tstamp_tx free_percpu");

struct ModuleFile : testing::Test {
  const host::elf_file elf = host::read_elf(built("dummy.ko"));
  const host::scratch_folder folder;

  static std::string text_of(const host::elf_file& file, const char* section) {
    const host::byte_span contents = file.contents(*file.find_section(section));
    return {contents.begin(), contents.end()};
  }
  std::string text_of(const char* section) const { return text_of(elf, section); }
};

TEST_F(ModuleFile, HasItsSectionsInOrder) {
  std::vector<host::elf_section> sections(elf.sections().begin() + 1, elf.sections().end());
  std::ranges::stable_sort(sections, {}, &host::elf_section::sh_offset);
  strings names;
  for (const host::elf_section& section : sections) {
    EXPECT_EQ(section.sh_size == 0, section.name == ".bss") << section.name;
    if (section.sh_type == SHT_RELA)
      EXPECT_EQ(elf.sections().at(section.sh_info).name, names.back());
    else
      names.push_back(section.name);
  }
  EXPECT_EQ(names,
            split(".note.gnu.build-id .note.Quelt .text .init.text .exit.text __mcount_loc .rodata.str1.1 "
                  ".modinfo __param .rodata .return_sites .call_sites .orc_unwind .orc_unwind_ip "
                  "__versions __patchable_function_entries .data .exit.data .init.data "
                  ".data..read_mostly .static_call_sites .gnu.linkonce.this_module .bss .BTF .symtab "
                  ".strtab .shstrtab .gnu_debuglink"));
  EXPECT_EQ(elf.sections().back().name, ".shstrtab");
  EXPECT_THAT(elf.segments(), testing::IsEmpty());

  // The linker is a strict reader.
  EXPECT_EQ(host::run_checked({"ld", "--relocatable", built("dummy.ko"), "--output", folder / "linked"}), "");
}

TEST_F(ModuleFile, ImportsWhatItsVersionTableListsAndExportsNothing) {
  strings undefined, global;
  const u32 first_global = elf.find_section(".symtab")->sh_info;
  for (u32 index = 0; const host::elf_symbol& symbol : elf.symbols()) {
    EXPECT_EQ(GELF_ST_BIND(symbol.st_info) != STB_LOCAL, index++ >= first_global) << symbol.name;
    EXPECT_FALSE(symbol.name.starts_with("_Z")) << symbol.name;
    if (GELF_ST_BIND(symbol.st_info) != STB_LOCAL)
      (symbol.st_shndx == SHN_UNDEF ? undefined : global).push_back(symbol.name);
  }
  EXPECT_THAT(undefined, testing::UnorderedElementsAreArray(IMPORTS));
  EXPECT_THAT(global, testing::UnorderedElementsAre("init_module", "cleanup_module", "__pfx_init_module",
                                                    "__pfx_cleanup_module", "__this_module"));

  const std::string versions = text_of("__versions");
  ASSERT_EQ(versions.size(), 33U * 64);
  for (size_t i = 0; i < 33; i++) {
    std::string name = i < 32 ? IMPORTS[i] : "module_layout";
    name.resize(56);
    EXPECT_EQ(versions.substr(i * 64 + 8, 56), name);
  }
}

TEST_F(ModuleFile, DescribesItself) {
  using testing::MatchesRegex;
  EXPECT_THAT(
      split(text_of(".modinfo"), '\0'),
      testing::ElementsAre("alias=rtnl-link-dummy", "parm=numdummies:Number of dummy pseudo devices",
                           "parmtype=numdummies:int", "vemoversion=" DISTRIBUTION_RELEASE,
                           MatchesRegex("srcversion=[0-9A-F]{23}"), "depends=", "retpoline=Y", "intree=Y",
                           "name=dummy", "vermagic=" KERNEL_RELEASE " SMP preempt mod_unload modversions "));
  EXPECT_EQ(split(text_of(".rodata.str1.1"), '\0'), (strings{"dummy%d", "dummy"}));
  EXPECT_THAT(
      split(text_of(".BTF"), '\0'),
      testing::AllOf(
          testing::SizeIs(10),
          testing::IsSupersetOf({"void dummy_cleanup_module()", "int dummy_change_carrier(net_device*, bool)",
                                 "int dummy_validate(nlattr**, nlattr**, extended_ack*)"})));

  using namespace std::string_literals;
  std::string notes = "\6\0\0\0\4\0\0\0\1\1\0\0Quelt\0\0\0\0\0\0\0\6\0\0\0"s + char{sizeof KERNEL_RELEASE} +
                      "\0\0\0\0\1\0\0Quelt\0\0\0" KERNEL_RELEASE "\0"s;
  notes.resize(align_up(notes.size(), 4));
  EXPECT_EQ(text_of(".note.Quelt"), notes);
  EXPECT_THAT(text_of(".note.gnu.build-id"), testing::StartsWith("\4\0\0\0\x14\0\0\0\3\0\0\0GNU\0"s));
}

TEST_F(ModuleFile, HasTheModuleAndParameterRecords) {
  const auto pointers = [&](const char* table) {
    std::map<u64, std::string> found;
    for (const GElf_Rela& record : elf.relocations(*elf.find_section(table)))
      found[record.r_offset] = elf.symbols().at(GELF_R_SYM(record.r_info)).name;
    return found;
  };
  using testing::ElementsAre, testing::Pair;
  EXPECT_EQ(text_of(".gnu.linkonce.this_module"), std::string(1408, '\0').replace(0x18, 5, "dummy"));
  EXPECT_THAT(pointers(".rela.gnu.linkonce.this_module"),
              ElementsAre(Pair(0x140, "init_module"), Pair(0x520, "cleanup_module")));
  EXPECT_EQ(text_of("__param"), std::string(40, '\0').replace(26, 1, "\xff"));
  EXPECT_THAT(pointers(".rela__param"), ElementsAre(Pair(0, "numdummies_name"), Pair(8, "__this_module"),
                                                    Pair(16, "param_ops_int"), Pair(32, "numdummies")));
  EXPECT_THAT(pointers(".rela.init.data"), ElementsAre(Pair(0, "init_module")));
  EXPECT_THAT(pointers(".rela.exit.data"), ElementsAre(Pair(0, "cleanup_module")));
}

// The kernel writes to the kind's record while the kind is registered, so it must not be read-only.
TEST_F(ModuleFile, KeepsEachObjectInItsSection) {
  std::map<std::string, std::pair<std::string, u64>> places;
  for (const host::elf_symbol& symbol : elf.symbols())
    if (GELF_ST_TYPE(symbol.st_info) == STT_OBJECT)
      places[symbol.name] = {elf.sections().at(symbol.st_shndx).name, symbol.st_value};
  using testing::Pair;
  EXPECT_THAT(places, testing::IsSupersetOf({
                          Pair("numdummies", Pair(".data", 0)),
                          Pair("dummy_link_ops", Pair(".data..read_mostly", 0)),
                          Pair("qdisc_tx_busylock_key", Pair(".bss", 0)),
                          Pair("__param_numdummies", Pair("__param", 0)),
                          Pair("__this_module", Pair(".gnu.linkonce.this_module", 0)),
                      }));
  strings rodata;
  for (const auto& [name, place] : places)
    if (place.first == ".rodata") rodata.push_back(name);
  std::ranges::sort(rodata, {}, [&](const std::string& name) { return places[name].second; });
  EXPECT_EQ(rodata, (strings{"numdummies_name", "dummy_ethtool_ops", "dummy_netdev_ops"}));
}

TEST_F(ModuleFile, LeadsToItsDebugFile) {
  const host::elf_file debug = host::read_elf(built("dummy.ko.debug"));
  const std::string link = text_of(".gnu_debuglink");
  EXPECT_STREQ(link.c_str(), "dummy.ko.debug");
  EXPECT_EQ(host::record_at<u32>(host::bytes_of(link), 16),
            crc32_z(0, debug.data().data(), debug.data().size()));
  EXPECT_EQ(text_of(debug, ".note.gnu.build-id"), text_of(".note.gnu.build-id"));
  EXPECT_NE(debug.find_section(".debug_info"), nullptr);
}

TEST_F(ModuleFile, IsSignedOverItsElfImage) {
  const host::bytes& file = elf.data();
  const std::string trailer(file.end() - 40, file.end());
  EXPECT_EQ(trailer.substr(0, 8), std::string("\0\0\2\0\0\0\0\0", 8));
  EXPECT_EQ(trailer.substr(12), "~Module signature appended~\n");
  const u32 length = __builtin_bswap32(load<u32>(&trailer[8]));
  host::bytes image(file.begin(), file.end() - 40 - length);
  EXPECT_EQ(image.size(), elf.header().e_shoff + elf.sections().size() * sizeof(Elf64_Shdr));
  host::write_file(folder / "signature", host::slice(file, image.size(), length));

  const auto verify = [&] {
    host::write_file(folder / "image", image);
    return host::run({"openssl", "cms", "-verify", "-binary", "-inform", "DER", "-in", folder / "signature",
                      "-content", folder / "image", "-certfile", MODULE_CERT, "-noverify", "-out",
                      "/dev/null"});
  };
  EXPECT_EQ(verify().status, 0);
  image[image.size() / 2] ^= 1;
  EXPECT_THAT(verify().output, HasSubstr("Verification failure"));

  std::istringstream printed(host::run_checked(
      {"openssl", "cms", "-cmsout", "-print", "-inform", "DER", "-in", folder / "signature"}));
  std::string fields;
  for (std::string word; printed >> word;) fields += word + " ";
  for (const char* field :
       {"d.signedData: version: 1", "eContent: <ABSENT>", "certificates: <ABSENT>", "d.issuerAndSerialNumber",
        "digestAlgorithm: algorithm: sha256", " signedAttrs: <ABSENT>",
        "algorithm: rsaEncryption (1.2.840.113549.1.1.1) parameter: NULL"})
    EXPECT_THAT(fields, HasSubstr(field));
}

TEST_F(ModuleFile, AKeyThatTheBuildMakesIsItsOwnersAlone) {
  host::run_checked({SOURCE_FOLDER "/scripts/make-key.sh", folder / "key", folder / "cert"});
  using std::filesystem::perms;
  EXPECT_EQ(status(folder / "key").permissions(), perms::owner_read | perms::owner_write);
  EXPECT_THAT(host::run_checked({"openssl", "x509", "-in", folder / "cert", "-noout", "-text", "-serial"}),
              testing::AllOf(HasSubstr("(3072 bit)"), testing::ContainsRegex("serial=[0-7][0-9A-F]{39}\n")));
}

TEST_F(ModuleFile, TheToolTakesItsCrcsFromTheListAndRefusesListsThatDoNotFit) {
  const auto finish = [&](const std::string& imports, const std::string& exports) {
    host::write_file(folder / "imports", host::bytes_of(imports));
    host::write_file(folder / "exports", host::bytes_of(exports));
    return host::run({built("modules/dummy/finish/finish-module"), "--object", built("modules/dummy/dummy.o"),
                      "--imports", folder / "imports", "--exports", folder / "exports", "--key", MODULE_KEY,
                      "--cert", MODULE_CERT, "--out", folder / "out"})
        .output;
  };
  std::string imports, exports;
  for (const std::string& name : IMPORTS) {
    imports += name + "\n";
    exports += "0xfedcba98\t" + name + "\tmore words\n";
  }
  const std::string layout = "0x1 module_layout\n";
  EXPECT_THAT(finish(imports, exports), HasSubstr("the kernel does not export module_layout"));
  EXPECT_THAT(finish(imports, exports + "module_layout\n"), HasSubstr("not a CRC and a name: module_layout"));
  EXPECT_THAT(finish(imports + "memcpy\n", exports + layout), HasSubstr("memcpy is listed but not used"));
  EXPECT_THAT(finish("#" + imports, exports + layout),
              HasSubstr("__alloc_percpu_gfp is used but not listed"));
  EXPECT_FALSE(exists(folder / "out"));

  ASSERT_EQ(finish(imports, exports + layout), "");
  const std::string versions = text_of(host::read_elf(folder / "out"), "__versions");
  EXPECT_EQ(load<u64>(versions.data()), 0xfedcba98);
  EXPECT_EQ(load<u64>(&versions[32 * 64]), 1U);
}

TEST(DeclarationCrc, ChangesWithTheNameAndWithTheType) {
  using crc = standin::declaration_crc;
  const u32 crcs[] = {crc::of<int(memory_range*, u32)>("f"),  crc::of<int(memory_range*, u32)>("g"),
                      crc::of<void(memory_range*, u32)>("f"), crc::of<int(const memory_range*, u32)>("f"),
                      crc::of<int(Elf64_Sym*, u32)>("f"),     crc::of<int(memory_range, u32)>("f"),
                      crc::of<int(memory_range*, i32)>("f"),  crc::of<int(memory_range*, u64)>("f"),
                      crc::of<int(u32, memory_range*)>("f"),  crc::of<int(memory_range*)>("f")};
  EXPECT_EQ(std::set(std::begin(crcs), std::end(crcs)).size(), count_of(crcs));
}

}  // namespace
}  // namespace boot::test
