// Every boot of every stub test leaves allocated only what the kernel is handed, with the types it is handed.
#include <gtest/gtest.h>

#include "tests/fakes/firmware.h"

namespace boot::test {
namespace {

struct ledger_check : testing::EmptyTestEventListener {
  void OnTestStart(const testing::TestInfo&) override { fake::take_ledger_faults(); }

  // Called before the result is printed, so that a fault fails the test that made it.
  void OnTestEnd(const testing::TestInfo&) override {
    for (const std::string& fault : fake::take_ledger_faults()) ADD_FAILURE() << fault;
  }
};

const bool registered = [] {
  testing::UnitTest::GetInstance()->listeners().Append(new ledger_check);
  return true;
}();

}  // namespace
}  // namespace boot::test
