// Integer types, address arithmetic and the few generic helpers that freestanding code needs.
#pragma once

#include <stddef.h>
#include <stdint.h>

// For state that is read or written before the image has moved itself. Until then the zero-initialised
// data holds whatever the loader left there, and afterwards it is cleared.
#define EARLY_DATA [[gnu::section(".data.early")]]

namespace boot {

using u8 = uint8_t;
using u16 = uint16_t;
using u32 = uint32_t;
using u64 = uint64_t;
using i8 = int8_t;
using i16 = int16_t;
using i32 = int32_t;
using i64 = int64_t;

constexpr u32 U32_MAX = ~u32{0};
constexpr u64 U64_MAX = ~u64{0};

constexpr u64 KIB = 1024;
constexpr u64 MIB = 1024 * KIB;
constexpr u64 GIB = 1024 * MIB;

// Error numbers; routines return them negated.
constexpr int ERR_IO = 5;
constexpr int ERR_NO_MEMORY = 12;
constexpr int ERR_INVALID = 22;
constexpr int ERR_RANGE = 34;
constexpr int ERR_NO_DATA = 61;
constexpr int ERR_UNSUPPORTED = 95;

template <typename T>
constexpr T min(T a, T b) {
  return b < a ? b : a;
}

template <typename T>
constexpr T max(T a, T b) {
  return a < b ? b : a;
}

template <typename T, size_t N>
constexpr size_t count_of(const T (&)[N]) {
  return N;
}

constexpr u64 bit(unsigned position) { return u64{1} << position; }

constexpr u32 low32(u64 value) { return static_cast<u32>(value); }
constexpr u32 high32(u64 value) { return static_cast<u32>(value >> 32); }
constexpr u64 join64(u32 high, u32 low) { return u64{high} << 32 | low; }

// Four characters as the little-endian word that holds them in this order.
constexpr u32 fourcc(const char (&text)[5]) {
  return u32{u8(text[0])} | u32{u8(text[1])} << 8 | u32{u8(text[2])} << 16 | u32{u8(text[3])} << 24;
}

// Alignments are powers of two.
constexpr u64 align_down(u64 value, u64 alignment) { return value & ~(alignment - 1); }
constexpr u64 align_up(u64 value, u64 alignment) { return align_down(value + alignment - 1, alignment); }
constexpr bool is_aligned(u64 value, u64 alignment) { return (value & (alignment - 1)) == 0; }

constexpr u64 saturating_add(u64 a, u64 b) { return b > U64_MAX - a ? U64_MAX : a + b; }

// The addresses [start, start + size). The end saturates, because both values may come from outside.
struct memory_range {
  u64 start;
  u64 size;

  [[nodiscard]] constexpr u64 end() const { return saturating_add(start, size); }
  [[nodiscard]] constexpr bool overlaps(memory_range other) const {
    return max(start, other.start) < min(end(), other.end());
  }
};

// All boot code runs identity-mapped, so a physical address and a pointer are the same number.
template <typename T = void>
T* pointer_to(u64 address) {
  return reinterpret_cast<T*>(static_cast<uintptr_t>(address));
}

template <typename T>
uintptr_t address_of(T* pointer) {
  return reinterpret_cast<uintptr_t>(pointer);
}

// Reads and writes at any alignment.
template <typename T>
T load(const void* place) {
  T value;
  __builtin_memcpy(&value, place, sizeof value);
  return value;
}

template <typename T>
void store(void* place, T value) {
  __builtin_memcpy(place, &value, sizeof value);
}

}  // namespace boot
