// The first misuse of a service.
#include "standin/layer/misuse.h"

namespace standin {
namespace {

const char* first_problem;

}  // namespace

bool require(bool condition, const char* problem) {
  const char* none = nullptr;
  if (!condition)
    __atomic_compare_exchange_n(&first_problem, &none, problem, false, __ATOMIC_RELAXED, __ATOMIC_RELAXED);
  return condition;
}

const char* take_misuse() { return __atomic_exchange_n(&first_problem, nullptr, __ATOMIC_RELAXED); }

}  // namespace standin
