// Making the pages of an SEV-SNP guest private or shared.
#include "coco/sev/page_state.h"

#include "coco/sev/boot_ghcb.h"
#include "coco/sev/status.h"
#include "coco/sev/validate.h"
#include "unpacker/memcpy.h"

namespace boot {
namespace {

// Changes who may use a page, through the MSR protocol for a single page and through the GHCB page
// for a range. A page that becomes private is first assigned by the hypervisor and then validated;
// one that becomes shared loses its validation first. A range is handled in batches, each of which
// is requested and validated before its storage is filled again.
enum psc_op : u8 { SNP_PAGE_STATE_PRIVATE = 1, SNP_PAGE_STATE_SHARED = 2 };

struct psc_hdr {
  u16 cur_entry;
  u16 end_entry;  // inclusive
  u32 reserved;
};

struct psc_entry {
  u64 cur_page : 12;
  u64 gfn : 40;
  u64 operation : 4;
  u64 pagesize : 1;
  u64 reserved : 7;
};

struct snp_psc_desc {
  psc_hdr hdr;
  psc_entry entries[page_batch::CAPACITY];
};
// This is the 8-byte header and 64 entries of 8 bytes, which fits into the 2032 bytes of the
// shared buffer.
static_assert(sizeof(snp_psc_desc) == 520);

void request_page_state(u64 paddr, psc_op operation) {
  constexpr unsigned OPERATION_SHIFT = 52;
  // The low 12 bits must be clear, as the request code goes there: making 0x5000 private sends
  // 0x10000000005014.
  const u64 page = align_down(paddr & PHYSICAL_ADDRESS_BITS, PAGE_SIZE);
  const u64 answer = ghcb_msr_exchange(u64{operation} << OPERATION_SHIFT | page | MSR_PAGE_STATE_REQUEST);
  if (!reports_success(answer, MSR_PAGE_STATE_ANSWER)) sev_es_terminate(TERMINATE_PAGE_STATE);
}

// Moves `start` past the pages that it takes.
void take_batch(page_batch& batch, u64& start, u64 end) {
  for (batch.count = 0; start < end && batch.count < page_batch::CAPACITY; batch.count++) {
    // A range from 0x1ff000 to 0x400000 gives one small page, then a large one at 0x200000.
    const bool large = is_aligned(start, LARGE_PAGE_SIZE) && end - start >= LARGE_PAGE_SIZE;
    page_batch::page& page = batch.pages[batch.count];
    page = {align_down(start, PAGE_SIZE), large ? arch::rmp_page_size::large : arch::rmp_page_size::small};
    start += page.end() - page.address;
  }
}

void describe_batch(snp_psc_desc& request, const page_batch& batch) {
  // The last index is inclusive, so three pages give 2. An empty batch would wrap to 0xffff, but
  // the caller stops before taking one.
  request.hdr = {.end_entry = static_cast<u16>(batch.count - 1)};
  psc_entry* entry = request.entries;
  for (const auto& page : batch)
    *entry++ = {
        .gfn = page.address / PAGE_SIZE, .operation = SNP_PAGE_STATE_PRIVATE, .pagesize = page.is_large()};
}

// The hypervisor may do part of the work at a time, and says in the shared header how far it has come.
void send_request(ghcb& page, const snp_psc_desc& request) {
  page.save.invalidate();
  memcpy(page.shared_buffer, &request, sizeof request);
  es_em_ctxt ctxt{};
  for (psc_hdr progress = request.hdr; progress.cur_entry <= progress.end_entry;) {
    page.save.set(page.save.sw_scratch, address_of(page.shared_buffer));
    const es_result result = sev_es_ghcb_hv_call(&page, &ctxt, EXIT_PAGE_STATE_CHANGE, 0, 0);
    // The header is fetched in a single read, so that the checks and the next round see the same
    // values.
    const u64 header_read_once = *reinterpret_cast<const volatile u64*>(page.shared_buffer);
    const auto reported = load<psc_hdr>(&header_read_once);
    // Progress may stand still but not go back, and the end may not grow. With three entries, a
    // `cur_entry` of 2 leads to another round and 3 ends the loop.
    if (result != ES_OK || page.save.sw_exit_info_2 != 0 || reported.reserved != 0 ||
        reported.end_entry > request.hdr.end_entry || reported.cur_entry < progress.cur_entry)
      sev_es_terminate(TERMINATE_PAGE_STATE);
    progress = reported;
  }
}

}  // namespace

void snp_make_page_private(u64 paddr) {
  if (!snp_is_active()) return;
  request_page_state(paddr, SNP_PAGE_STATE_PRIVATE);
  // The address is passed as both virtual and physical, so the page must be identity-mapped.
  pvalidate_4k_page(paddr, paddr, true);
}

void snp_make_page_shared(u64 paddr) {
  if (!snp_is_active()) return;
  pvalidate_4k_page(paddr, paddr, false);
  request_page_state(paddr, SNP_PAGE_STATE_SHARED);
}

void snp_accept_memory(u64 start, u64 end) {
  ghcb& page = boot_ghcb_or_terminate(TERMINATE_PAGE_STATE);
  snp_psc_desc request{};  // all of it is shown to the hypervisor
  page_batch batch;
  while (start < end) {
    take_batch(batch, start, end);
    describe_batch(request, batch);
    send_request(page, request);
    pvalidate_batch(batch);
  }
}

}  // namespace boot
