// Packets on their way out, and their time stamps.
#pragma once

#include "types.h"

namespace boot {

constexpr u8 SKBTX_SW_TSTAMP = 0x2;

struct skb_shared_info {
  u8 tx_flags;
};

struct sk_buff {
  u8* head;
  u32 end;  // from `head` to the `skb_shared_info`
  u32 len;

  // The kernel's own.
  bool wants_clone;
  bool consumed;
  u8 clones;
  u8 software_stamps;
};

struct hardware_stamps {
  u64 nanoseconds;
};

extern "C" {

// Neither consumes the packet.
void skb_clone_tx_timestamp(sk_buff* skb);
void skb_tstamp_tx(sk_buff* skb, const hardware_stamps* stamps);

// Frees a packet that was sent, as opposed to dropped.
void consume_skb(sk_buff* skb);
}

[[gnu::always_inline]] inline skb_shared_info& shared_info_of(const sk_buff& skb) {
  return *reinterpret_cast<skb_shared_info*>(skb.head + skb.end);
}

}  // namespace boot
