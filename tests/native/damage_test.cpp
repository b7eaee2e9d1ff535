// Which reads cover a damaged area.
#include "capture/damage.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace palomir::capture {
namespace {

bool covered(const std::vector<PixelRect>& reads, uint32_t x, uint32_t y) {
  for (const PixelRect& r : reads)
    if (x >= r.x && y >= r.y && x < r.x + r.w && y < r.y + r.h) return true;
  return false;
}

struct MergeCase {
  std::string name;
  std::vector<PixelRect> damage;
  uint64_t spare;
  std::vector<PixelRect> reads;  // expected, in order
};

TEST(MergeReads, JoinsReadsWhileTheBoxAddsLittle) {
  const std::vector<MergeCase> cases = {
      {"nothing", {}, 100, {}},
      {"empty rectangles are no reads", {{5, 5, 0, 10}, {5, 5, 10, 0}}, 100, {}},
      {"one stays as it is", {{3, 4, 5, 6}}, 100, {{3, 4, 5, 6}}},
      // Bands of one L-shaped exposure: the box adds nothing.
      {"touching bands", {{0, 0, 100, 10}, {0, 10, 100, 5}}, 0, {{0, 0, 100, 15}}},
      // Overlap counts once: the box of these two is exactly their union.
      {"overlapping", {{0, 0, 10, 10}, {0, 5, 10, 10}}, 0, {{0, 0, 10, 15}}},
      // Box 20 x 10 = 200, covered 2 x 25: 150 spare pixels.
      {"near, within spare", {{0, 0, 5, 5}, {15, 5, 5, 5}}, 150, {{0, 0, 20, 10}}},
      {"near, over spare", {{0, 0, 5, 5}, {15, 5, 5, 5}}, 149, {{0, 0, 5, 5}, {15, 5, 5, 5}}},
      {"far apart stay apart", {{0, 0, 64, 64}, {1800, 1000, 64, 64}}, kReadMergeSpare,
       {{0, 0, 64, 64}, {1800, 1000, 64, 64}}},
      // The cheapest pair first: the two close ones join, the far one stays.
      {"cheapest first", {{0, 0, 10, 10}, {500, 500, 10, 10}, {10, 0, 10, 10}}, 50,
       {{0, 0, 20, 10}, {500, 500, 10, 10}}},
  };
  for (const MergeCase& c : cases) {
    EXPECT_EQ(merge_reads(c.damage, c.spare), c.reads) << c.name;
  }
}

TEST(MergeReads, EveryDamagedPixelIsReadAndFewerReadsAreMade) {
  // Glyph runs of a redrawn text window beside a moved window's two places.
  std::vector<PixelRect> damage = {{200, 200, 640, 480}, {216, 206, 640, 480}};
  for (uint32_t i = 0; i < 12; ++i) damage.push_back({560 + 7 * i, 750, 6, 13});
  const std::vector<PixelRect> reads = merge_reads(damage);
  EXPECT_EQ(reads.size(), 2u);
  for (const PixelRect& d : damage)
    for (uint32_t y = d.y; y < d.y + d.h; ++y)
      for (uint32_t x = d.x; x < d.x + d.w; ++x) ASSERT_TRUE(covered(reads, x, y)) << x << "," << y;
}

}  // namespace
}  // namespace palomir::capture
