// The built module on the stand-in kernel's layer. A test can put its own routine behind any import.
#pragma once

#include <gmock/gmock.h>

#include "standin/hosted.h"
#include "tests/support/built.h"

namespace boot::test {

using namespace standin;

// Whatever a test does, afterwards no service may have been misused and nothing may be left.
struct module_fixture : testing::Test {
  host::bytes file = host::read_file(built("dummy.ko"));
  std::vector<exported_symbol> exports{kernel_exports().begin(), kernel_exports().end()};
  load_result result{};

  exported_symbol& export_named(std::string_view name) {
    for (exported_symbol& symbol : exports)
      if (symbol.name == name) return symbol;
    throw host::failure("no export " + std::string(name));
  }

  // `routine` is a lambda without captures.
  void replace(std::string_view name, auto routine) {
    export_named(name).address = reinterpret_cast<const void*>(+routine);
  }

  bool load(const std::string& cmdline = "") {
    unload();
    become_cpu(0);
    result = load_into_process(file, cmdline.c_str(), {exports.data(), exports.size()});
    return result.loaded != nullptr;
  }

  net_device& load_device() {
    if (!load()) throw host::failure(result.reason);
    return *find_device("dummy0");
  }

  void unload() {
    if (result.loaded != nullptr) result.loaded->exit();
    result.loaded = nullptr;
  }

  static void expect_nothing_left() {
    EXPECT_STREQ(take_misuse(), nullptr);
    EXPECT_STREQ(leftover(), nullptr);
  }

  void TearDown() override {
    unload();
    expect_nothing_left();
  }
};

inline std::vector<std::string> device_names() {
  std::vector<std::string> names;
  for (net_device* dev = nullptr; (dev = next_device(dev)) != nullptr;) names.emplace_back(dev->name);
  return names;
}

inline host::bytes address_bytes(const net_device& dev) { return {dev.dev_addr, dev.dev_addr + 6}; }

}  // namespace boot::test
