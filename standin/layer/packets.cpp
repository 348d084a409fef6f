// The services for packets. A packet's memory is its sender's, who finds in it what was done to it.
#include "standin/layer/layer.h"

using namespace standin;

namespace {

void require_live(const sk_buff& skb) {
  if (skb.consumed) require(false, "a packet is used after it was freed");
}

}  // namespace

void boot::skb_clone_tx_timestamp(sk_buff* skb) {
  require_live(*skb);
  if (skb->wants_clone) skb->clones++;
}

void boot::skb_tstamp_tx(sk_buff* skb, const hardware_stamps* stamps) {
  require_live(*skb);
  if (stamps == nullptr) skb->software_stamps++;
}

void boot::consume_skb(sk_buff* skb) {
  require_live(*skb);
  skb->consumed = true;
}
