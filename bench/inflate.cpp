// bench-inflate MEMBER: the yardstick. One call of the host zlib's inflate, into one buffer, without a
// checksum.
#include <zlib.h>

#include "image/host.h"

int main(int argc, char** argv) {
  using namespace boot;
  constexpr size_t HEADER_SIZE = 10;
  if (argc != 2) return 2;
  host::bytes member = host::read_file(argv[1]);
  host::bytes output(host::record_at<u32>(member, member.size() - sizeof(u32)));

  z_stream stream{.next_in = &member[HEADER_SIZE],
                  .avail_in = low32(member.size() - HEADER_SIZE),
                  .next_out = output.data(),
                  .avail_out = low32(output.size())};
  return inflateInit2(&stream, -MAX_WBITS) == Z_OK && inflate(&stream, Z_FINISH) == Z_STREAM_END ? 0 : 1;
}
