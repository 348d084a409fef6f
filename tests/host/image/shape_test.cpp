// Images of kernels of every shape, each held to the rules that make its `init_size`.
#include <gmock/gmock.h>

#include "bootparam.h"
#include "image/payload.h"
#include "image_format.h"
#include "tests/support/test_kernel.h"

namespace boot::test {
namespace {

using enum init_size_term;

// The protected-mode part runs from a copy at the top of [output, output + init_size) while the payload is
// inflated upwards from output, and that copy must start far enough up for every term: inflation never
// overtakes the packed bytes that it has yet to read, neither the unpacked payload nor the placed kernel
// reaches the copy's code, and a part that was loaded at output runs on the copy's stack before it moves,
// which must clear the part's own variables. Each term is taken from the image's own symbols and constants.
// The terms that fail for a copy this far above output.
std::vector<init_size_term> failing(const packed_image& image, u64 lead, u64 copy) {
  std::vector<init_size_term> terms;
  if (copy + image.at("_payload") < lead) terms.push_back(inflation);
  if (copy + image.at("_text") <= image.constants.payload_unpacked_len) terms.push_back(payload);
  if (copy + image.at("_text") <= image.constants.kernel_mem_size) terms.push_back(memory);
  if (copy < image.at("_ebss") - image.at("_bss")) terms.push_back(stack);
  return terms;
}

// Each shape has its own term decide: all of them hold at the image's copy, and a page lower that one fails
// and the others hold. Only the unpacked payload may fail with inflation, whose lead always exceeds its own
// by a little, and one shape has inflation alone ahead of it by a page.
TEST(ImageShape, InitSizeIsTheLeastThatEachTermAllows) {
  bool inflation_alone = false;
  for (const auto& [name, kernel, decides, region] : kernel_shapes()) {
    const packed_image image(kernel);
    const u64 lead = host::inflation_lead(image.member());
    EXPECT_EQ(image.constants.payload_unpacked_len, kernel.payload().size()) << name;
    EXPECT_EQ(image.constants.payload_packed_len, image.header.payload_length) << name;
    EXPECT_EQ(kernel_region_size(image.constants), region) << name;
    ASSERT_GT(image.header.init_size, image.at("_end")) << name;
    const u64 copy = image.header.init_size - image.at("_end");
    EXPECT_TRUE(is_aligned(copy, PAGE_SIZE)) << name;
    EXPECT_THAT(failing(image, lead, copy), testing::IsEmpty()) << name;
    std::vector<init_size_term> lower = failing(image, lead, copy - PAGE_SIZE);
    if (decides == inflation) inflation_alone |= std::erase(lower, payload) == 0;
    EXPECT_THAT(lower, testing::ElementsAre(decides)) << name;
  }
  EXPECT_TRUE(inflation_alone);
}

}  // namespace
}  // namespace boot::test
