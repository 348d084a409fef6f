// Setting, clearing and finding bits.
#include "coco/bitmap.h"

namespace boot {
namespace {

constexpr u64 WORD_BITS = 64;

// Works byte by byte, so bytes outside the range are not even read. Start 6 and length 5 give the
// mask 0xc0 in byte 0 and 0x07 in byte 1. A negative length changes nothing.
void fill_bits(void* map, u64 start, int len, bool value) {
  const u64 end = start + max(len, 0);
  for (u64 next; start < end; start = next) {
    next = min(align_down(start, 8) + 8, end);
    const u8 mask = (bit(next - start) - 1) << start % 8;
    u8& byte = static_cast<u8*>(map)[start / 8];
    byte = value ? byte | mask : byte & ~mask;
  }
}

// The word that begins with bit `first`.
u64 word_at(const void* map, u64 nbits, u64 first) {
  const u8* bytes = static_cast<const u8*>(map) + first / 8;
  if (nbits - first >= WORD_BITS) return load<u64>(bytes);
  u64 word = 0;
  // Gathers a short tail from single bytes: with 20 bits left it reads three, and the rest of the
  // word stays zero.
  for (u64 shift = 0; first + shift < nbits; shift += 8) word |= u64{*bytes++} << shift;
  return word;
}

u64 find_bit(const void* map, u64 nbits, u64 start, bool value) {
  for (u64 first; start < nbits; start = first + WORD_BITS) {
    first = align_down(start, WORD_BITS);
    const u64 word = word_at(map, nbits, first);
    // The shift drops the bits before `start`. It is zero from the second word on, where `start`
    // is aligned.
    const u64 matches = (value ? word : ~word) >> (start - first);
    // Inverted, the empty top of a short word looks like matches. With 20 bits, all set, the
    // search for a clear one hits bit 20 or later, and the minimum turns that into "none".
    if (matches != 0) return min(start + __builtin_ctzll(matches), nbits);
  }
  return nbits;
}

}  // namespace

void __bitmap_set(void* map, u32 start, int len) { fill_bits(map, start, len, true); }

void __bitmap_clear(void* map, u32 start, int len) { fill_bits(map, start, len, false); }

u64 _find_next_bit(const void* map, u64 nbits, u64 start) { return find_bit(map, nbits, start, true); }

u64 _find_next_zero_bit(const void* map, u64 nbits, u64 start) { return find_bit(map, nbits, start, false); }

}  // namespace boot
