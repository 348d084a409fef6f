// Validating private pages.
#include "coco/sev/validate.h"

#include "coco/sev/interrupts_off.h"
#include "coco/sev/msr_protocol.h"
#include "coco/sev/svsm.h"
#include "unpacker/cpu_features.h"

namespace boot {
namespace {

using arch::rmp_page_size;

// The hypervisor is free to back a 2 MiB page with 4 KiB pages, which must then be validated one by one.
constexpr u32 PVALIDATE_SIZE_MISMATCH = 6;
constexpr u64 SVSM_SIZE_MISMATCH = 0x80001006;

constexpr u64 SVSM_CORE_PVALIDATE = 1;

struct svsm_pvalidate_entry {
  u64 page_size : 2;
  u64 action : 1;
  u64 ignore_cf : 1;
  u64 rsvd : 8;
  u64 pfn : 52;
};

// The 8-byte header and 510 entries of 8 bytes fill the 4088-byte buffer exactly.
struct svsm_pvalidate_call {
  u16 num_entries;
  u16 cur_index;
  u32 rsvd1;
  svsm_pvalidate_entry entry[510];

  // Old entries may stay, since `num_entries` limits what counts. `add` does not check for room;
  // its callers do.
  void clear() { num_entries = cur_index = 0; }

  void add(u64 address, rmp_page_size size, bool validate) {
    svsm_pvalidate_entry& added = entry[num_entries++];
    added.page_size = static_cast<u64>(size);
    added.action = validate;
    added.ignore_cf = 0;
    added.pfn = address / PAGE_SIZE;
  }
};
static_assert(sizeof(svsm_pvalidate_call) == sizeof svsm_ca::svsm_buffer);

// The request is built in the calling area itself, so a second one overwrites the first. This is
// why the callers keep interrupts off from filling it until the answer has been read.
svsm_pvalidate_call& svsm_request() {
  return *reinterpret_cast<svsm_pvalidate_call*>(svsm_caa_ptr->svsm_buffer);
}

svsm_call call_for_request() {
  // The SVSM gets the physical address of the request, which is 8 bytes into the calling area:
  // 0x7008 for an area at 0x7000.
  return {
      .caa = svsm_caa_ptr, .rax = SVSM_CORE_PVALIDATE, .rcx = svsm_caa_phys + offsetof(svsm_ca, svsm_buffer)};
}

// A 2 MiB range has 512 pages and so takes two calls, with 510 entries and then 2.
void svsm_validate_small_pages(u64 start, u64 end, bool validate) {
  svsm_pvalidate_call& request = svsm_request();
  while (start < end) {
    request.clear();
    for (; start < end && request.num_entries < count_of(request.entry); start += PAGE_SIZE)
      request.add(start, rmp_page_size::small, validate);
    svsm_call call = call_for_request();
    if (svsm_perform_call_protocol(call) != 0) sev_es_terminate(TERMINATE_VALIDATION);
  }
}

void svsm_validate_batch(const page_batch& batch) {
  static_assert(page_batch::CAPACITY <= sizeof svsm_pvalidate_call::entry / sizeof(svsm_pvalidate_entry));
  const interrupts_off undisturbed;
  svsm_pvalidate_call& request = svsm_request();
  request.clear();
  for (const auto& page : batch) request.add(page.address, page.size, true);

  // Large pages that must be split are noted here and done after the loop, because their requests
  // would overwrite the batch that is still in the calling area.
  bool redo[page_batch::CAPACITY] = {};
  // If entry 1 of 3 has the wrong size, it is marked for later, and `cur_index` becomes 2 so that
  // the next call resumes behind it.
  for (unsigned next = 0; next < batch.count; request.cur_index = next) {
    svsm_call call = call_for_request();
    if (svsm_perform_call_protocol(call) == 0) break;
    const unsigned stopped_at = request.cur_index;
    // An index below `next` would repeat finished entries and could keep the loop from ending, and
    // one past the batch would overrun `redo`. A small page cannot be split any further.
    if (call.rax_out != SVSM_SIZE_MISMATCH || stopped_at < next || stopped_at >= batch.count ||
        !batch.pages[stopped_at].is_large())
      sev_es_terminate(TERMINATE_VALIDATION);
    redo[stopped_at] = true;
    next = stopped_at + 1;
  }
  for (unsigned i = 0; i < batch.count; i++)
    if (redo[i]) svsm_validate_small_pages(batch.pages[i].address, batch.pages[i].end(), true);
}

// A page that was validated already may be one that the hypervisor has mapped twice.
void require_change(arch::pvalidate_result result) {
  if (result.status != 0 || result.unchanged) sev_es_terminate(TERMINATE_VALIDATION);
}

void validate_at_vmpl0(const page_batch::page& page) {
  const arch::pvalidate_result result = arch::pvalidate(page.address, page.size, true);
  // Only a size mismatch on a large page leads to the loop below; success and all other failures
  // are judged by `require_change`.
  if (!page.is_large() || result.status != PVALIDATE_SIZE_MISMATCH || result.unchanged)
    return require_change(result);
  for (u64 address = page.address; address < page.end(); address += PAGE_SIZE)
    require_change(arch::pvalidate(address, rmp_page_size::small, true));
}

// On some processors the caches may still hold what the page held before; these two reads evict that.
void evict_stale_lines(u64 start, u64 end) {
  if (has_cpu_feature(FEATURE_SNP_COHERENT)) return;
  for (; start < end; start += PAGE_SIZE) {
    arch::touch(start);
    arch::touch(start + PAGE_SIZE - 1);
  }
}

}  // namespace

void pvalidate_4k_page(u64 vaddr, u64 paddr, bool validate) {
  // The instruction takes the virtual address, the SVSM the physical one.
  if (svsm_vmpl == 0) {
    require_change(arch::pvalidate(vaddr, rmp_page_size::small, validate));
  } else {
    const interrupts_off undisturbed;
    svsm_validate_small_pages(paddr, paddr + PAGE_SIZE, validate);
  }
  if (validate) evict_stale_lines(vaddr, vaddr + PAGE_SIZE);
}

void pvalidate_batch(const page_batch& batch) {
  if (svsm_vmpl == 0)
    for (const auto& page : batch) validate_at_vmpl0(page);
  else
    svsm_validate_batch(batch);
  // The reads come after validation, because touching a private page that is not yet validated
  // raises #VC.
  for (const auto& page : batch) evict_stale_lines(page.address, page.end());
}

}  // namespace boot
