// The CRC of a declaration: of its name and the shape of its type. A record counts by its size and alignment.
// Nothing that differs between compilers goes into it.
#pragma once

#include "types.h"

namespace standin {

using namespace boot;

class declaration_crc {
 public:
  template <typename Type>
  static consteval u32 of(const char* name) {
    declaration_crc crc;
    while (*name != '\0') crc.add(*name++);
    crc.add(type<Type>{});
    return ~crc.value_;
  }

 private:
  static constexpr u32 POLYNOMIAL = 0xedb88320;

  template <typename T>
  struct type {};

  constexpr void add(u32 word) {
    value_ ^= word;
    for (int i = 0; i < 32; i++) value_ = value_ >> 1 ^ ((value_ & 1) != 0 ? POLYNOMIAL : 0);
  }

  constexpr void add(type<void>) { add('v'); }

  template <typename T>
  constexpr void add(type<T>) {
    if constexpr (requires(T number) { number %= 2; })
      add(T(-1) < T(1) ? 'i' : 'u');
    else
      add('r');
    add(sizeof(T));
    add(alignof(T));
  }

  template <typename T>
  constexpr void add(type<const T>) {
    add('c');
    add(type<T>{});
  }

  template <typename T>
  constexpr void add(type<T*>) {
    add('*');
    add(type<T>{});
  }

  template <typename Result, typename... Parameters>
  constexpr void add(type<Result(Parameters...)>) {
    add(type<Result>{});
    add('(');
    (add(type<Parameters>{}), ...);
    add(')');
  }

  u32 value_ = U32_MAX;
};

}  // namespace standin
