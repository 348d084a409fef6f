// Inflating one gzip member (RFC 1952) with zlib, on the unpacker's heap.
#include "unpacker/gunzip.h"

#include <zlib.h>

#include "unpacker/heap.h"
#include "unpacker/runtime/string.h"

namespace boot {
namespace {

constexpr u8 GZIP_ID_AND_METHOD[] = {0x1f, 0x8b, Z_DEFLATED};
constexpr u32 GZIP_HEADER_SIZE = 10;
constexpr u32 GZIP_FLAGS_OFFSET = 3;
constexpr u8 GZIP_HAS_NAME = 0x08;
constexpr int RAW_DEFLATE = -MAX_WBITS;
constexpr u64 REFILL_SIZE = 0x4000;

// The whole payload is inside the image, so there is never more input to fetch.
i64 refill_input_none(const void*, u64) { return -1; }

void* allocate_workspace(void*, uInt items, uInt size) {
  return boot_heap_alloc(static_cast<int>(items * size));
}
void* refuse_window(void*, uInt, uInt) { return nullptr; }
void release_workspace(void*, void* block) { boot_heap_release(block); }

const char* skip_header(z_stream& stream) {
  const u8* header = stream.next_in;
  if (stream.avail_in < GZIP_HEADER_SIZE ||
      memcmp(header, GZIP_ID_AND_METHOD, sizeof GZIP_ID_AND_METHOD) != 0)
    return "Not a gzip file";

  size_t length = GZIP_HEADER_SIZE;
  if ((header[GZIP_FLAGS_OFFSET] & GZIP_HAS_NAME) != 0) {
    length += strnlen(reinterpret_cast<const char*>(header + length), stream.avail_in - length) + 1;
    if (length > stream.avail_in) return "header error";
  }
  stream.next_in += length;
  stream.avail_in -= length;
  return nullptr;
}

// The output buffer is the history, so no window is needed. Under Z_FINISH zlib asks for one only when it
// has to pause, for want of input or of room; refusing it then turns Z_BUF_ERROR into Z_MEM_ERROR.
const char* inflate_whole(z_stream& stream) {
  const u8* input = stream.next_in;
  stream.zalloc = refuse_window;
  const int result = inflate(&stream, Z_FINISH);
  if (result == Z_STREAM_END) return nullptr;
  const bool starved = (result == Z_BUF_ERROR || result == Z_MEM_ERROR) && stream.avail_in == 0;
  return starved && refill_input_none(input, REFILL_SIZE) < 0 ? "read error" : "uncompression error";
}

const char* run_stream(z_stream& stream) {
  if (inflateInit2(&stream, RAW_DEFLATE) != Z_OK) return "Out of memory while allocating workspace";
  const char* failure = skip_header(stream);
  if (failure == nullptr) failure = inflate_whole(stream);
  inflateEnd(&stream);
  return failure;
}

}  // namespace

const char* __gunzip(const u8* input, u32 input_length, u8* output, u32 output_length) {
  if (output == nullptr) return "Out of memory while allocating output buffer";
  auto* stream = static_cast<z_stream*>(boot_heap_alloc(sizeof(z_stream)));
  if (stream == nullptr) return "Out of memory while allocating z_stream";

  *stream = {};
  stream->next_in = input;
  stream->avail_in = input_length;
  stream->next_out = output;
  stream->avail_out = output_length;
  stream->zalloc = allocate_workspace;
  stream->zfree = release_workspace;
  const char* failure = run_stream(*stream);
  boot_heap_release(stream);
  return failure;
}

}  // namespace boot
