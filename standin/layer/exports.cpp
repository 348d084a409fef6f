// What the kernel offers to modules.
#include "standin/layer/exports.h"

#include "kernel/module.h"
#include "kernel/percpu.h"
#include "kernel/random.h"
#include "standin/layer/declaration_crc.h"
#include "standin/layer/internal.h"

namespace standin {

extern "C" {
void __fentry__();
void __x86_return_thunk();
}

namespace {

using loader_records = void(struct module*, kernel_param*, modversion_info*);

#define EXPORT_AT(name, address) \
  { #name, declaration_crc::of < decltype(name)>(#name), reinterpret_cast < const void*>(address) }
#define EXPORT(name) EXPORT_AT(name, &(name))

const exported_symbol EXPORTS[] = {
    {MODULE_LAYOUT, declaration_crc::of<loader_records>(MODULE_LAYOUT), nullptr},
    EXPORT(param_ops_int),
    EXPORT(__fentry__),
    EXPORT(__x86_return_thunk),
    EXPORT(__SCT__cond_resched),
    EXPORT(get_random_bytes),

    EXPORT_AT(this_cpu_off, THIS_CPU_OFF_ADDRESS),
    EXPORT(nr_cpu_ids),
    EXPORT(__cpu_possible_mask),
    EXPORT(_find_next_bit),
    EXPORT(__alloc_percpu_gfp),
    EXPORT(free_percpu),

    EXPORT(pernet_ops_rwsem),
    EXPORT(down_write),
    EXPORT(up_write),
    EXPORT(rtnl_lock),
    EXPORT(rtnl_unlock),

    EXPORT(__rtnl_link_register),
    EXPORT(__rtnl_link_unregister),
    EXPORT(rtnl_link_unregister),

    EXPORT(alloc_netdev_mqs),
    EXPORT(register_netdevice),
    EXPORT(free_netdev),
    EXPORT(netif_carrier_on),
    EXPORT(netif_carrier_off),
    EXPORT(dev_lstats_read),
    EXPORT(ether_setup),
    EXPORT(eth_mac_addr),
    EXPORT(eth_validate_addr),
    EXPORT(ethtool_op_get_ts_info),

    EXPORT(skb_clone_tx_timestamp),
    EXPORT(skb_tstamp_tx),
    EXPORT(consume_skb),
};

}  // namespace

export_table kernel_exports() { return {EXPORTS, count_of(EXPORTS)}; }

}  // namespace standin
