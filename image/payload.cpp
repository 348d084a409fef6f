// Packing the payload, and measuring the room that unpacking it in place takes.
#include "image/payload.h"

#include <zlib.h>

namespace boot::host {
namespace {

constexpr int GZIP_WRAPPER = 16 + MAX_WBITS;

}  // namespace

bytes gzip(byte_span data) {
  z_stream stream{};
  if (deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, GZIP_WRAPPER, MAX_MEM_LEVEL,
                   Z_DEFAULT_STRATEGY) != Z_OK)
    throw failure("cannot start the compressor");
  bytes member(deflateBound(&stream, data.size()));
  stream.next_in = data.data();
  stream.avail_in = data.size();
  stream.next_out = member.data();
  stream.avail_out = member.size();
  const int result = deflate(&stream, Z_FINISH);
  member.resize(stream.total_out);
  deflateEnd(&stream);
  if (result != Z_STREAM_END) throw failure("cannot compress the payload");
  return member;
}

// No formula bounds this well for every payload, so the member is inflated for real, in short steps, and all
// that a step writes is set against the read position at its start.
u64 inflation_lead(byte_span member) {
  constexpr u64 STEP = 1 * KIB;
  constexpr u64 READ_AHEAD = 16;  // the inflater may hand back bytes that it has taken, and read them again

  z_stream stream{};
  if (inflateInit2(&stream, GZIP_WRAPPER) != Z_OK) throw failure("cannot start the inflater");
  bytes discarded(64 * KIB);
  u64 lead = 0;
  int result = Z_OK;
  while (result == Z_OK) {
    const u64 read = stream.total_in;
    stream.next_in = member.data() + read;
    stream.avail_in = min(STEP, member.size() - read);
    stream.next_out = discarded.data();
    stream.avail_out = discarded.size();
    result = inflate(&stream, Z_NO_FLUSH);
    if (stream.total_out > read) lead = max<u64>(lead, stream.total_out - read);
  }
  inflateEnd(&stream);
  if (result != Z_STREAM_END) throw failure("the payload does not inflate");
  return lead + READ_AHEAD;
}

}  // namespace boot::host
