// pack-image: the command behind `make image`.
#include <iostream>

#include "image/make_image.h"

namespace boot::host {
namespace {

image_request parse_arguments(std::span<char*> arguments) {
  image_request request;
  const std::map<std::string_view, path*> options = {
      {"--parts", &request.parts},    {"--kernel", &request.kernel}, {"--out", &request.out},
      {"--relocs", &request.relocs},  {"--key", &request.key},       {"--cert", &request.cert},
      {"--symbols", &request.symbols}};
  if (!parse_options(arguments, options) || request.parts.empty() || request.kernel.empty() ||
      request.out.empty())
    throw failure(
        "usage: pack-image --parts FOLDER --kernel FILE --out FILE [--relocs FILE] [--key FILE --cert FILE] "
        "[--symbols FILE]");
  return request;
}

void print_summary(const image_request& request, const image_summary& summary) {
  std::cout << request.out.string() << ": " << summary.file_size << " bytes"
            << (request.key.empty() ? "" : ", signed") << "; payload "
            << summary.constants.payload_unpacked_len << " bytes, packed "
            << summary.constants.payload_packed_len << "; kernel in memory "
            << summary.constants.kernel_mem_size << " bytes; init_size " << hex(summary.init_size) << "\n";
}

}  // namespace
}  // namespace boot::host

int main(int argc, char** argv) {
  using namespace boot::host;
  try {
    const image_request request = parse_arguments({argv + 1, argv + argc});
    print_summary(request, make_image(request));
    return 0;
  } catch (const std::exception& reason) {
    std::cerr << reason.what() << "\n";
    return 1;
  }
}
