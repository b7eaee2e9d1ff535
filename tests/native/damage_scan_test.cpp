// The change scan limited to damaged cells against the full scan, on
// recorded image sequences: the tiles must be the same, byte for byte.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "stream/tile_streamer.h"
#include "stream_test_support.h"

using namespace palomir;
using stream::Rect;
using stream::ScanResult;
using stream::Tile;
using stream::TileStreamer;
using stream::testing::Image;

namespace {

// A 333 x 210 screen: partial cells on the right and at the bottom.
constexpr uint32_t W = 333, H = 210;

void paste(Image& to, const Image& from, Rect r, uint32_t fx = 0, uint32_t fy = 0) {
  for (uint32_t y = 0; y < r.h; ++y)
    for (uint32_t x = 0; x < r.w; ++x) std::memcpy(to.at(r.x + x, r.y + y), from.at(fx + x, fy + y), 4);
}

struct Step {
  std::string what;
  std::function<void(Image&)> paint;  // applied to the previous image
  std::vector<Rect> damage;           // what the system reported as changed
};

// A window of noise that appears, moves and leaves the background behind.
std::vector<Step> recorded_session() {
  static const Image background = stream::testing::gradient_image(W, H);
  static const Image window = stream::testing::noise_image(120, 80, 7);
  static const Image text = stream::testing::noise_image(70, 12, 9);
  const Rect at_a{40, 30, 120, 80}, at_b{90, 44, 120, 80};
  return {
      {"a window appears", [=](Image& img) { paste(img, window, at_a); }, {at_a}},
      {"it moves: old and new place damaged",
       [=](Image& img) {
         paste(img, background, at_a, at_a.x, at_a.y);
         paste(img, window, at_b);
       },
       {at_a, at_b}},
      {"one pixel at a cell corner", [](Image& img) { img.set(63, 63, 1, 2, 3); }, {{63, 63, 1, 1}}},
      {"the right and bottom partial cells", [](Image& img) { img.fill({320, 200, 13, 10}, 9, 9, 9); },
       {{320, 200, 13, 10}}},
      {"damage much larger than the change", [](Image& img) { img.fill({100, 100, 2, 2}, 250, 0, 0); },
       {{0, 0, 200, 200}}},
      {"damage without a change", [](Image&) {}, {{10, 10, 50, 50}}},
      {"nothing at all", [](Image&) {}, {}},
      {"two lines of text far apart",
       [=](Image& img) {
         paste(img, text, {5, 150, 70, 12});
         paste(img, text, {250, 20, 70, 12});
       },
       {{5, 150, 70, 12}, {250, 20, 70, 12}}},
      {"a change that fills exactly one cell", [](Image& img) { img.fill({64, 0, 64, 64}, 0, 80, 0); },
       {{64, 0, 64, 64}}},
      {"damage reaching past the image", [](Image& img) { img.fill({300, 180, 33, 30}, 1, 1, 200); },
       {{300, 180, 100, 100}}},
      {"the window goes", [=](Image& img) { paste(img, background, at_b, at_b.x, at_b.y); }, {at_b}},
  };
}

std::vector<Tile> encode(const Image& img, const ScanResult& scan, TileStreamer& streamer) {
  std::vector<Tile> tiles;
  stream::encode_rects(img.px, img.stride(), scan.rects, 62, streamer, tiles);
  return tiles;
}

void expect_same_tiles(const std::vector<Tile>& a, const std::vector<Tile>& b, const std::string& what) {
  ASSERT_EQ(a.size(), b.size()) << what;
  for (size_t i = 0; i < a.size(); ++i) {
    EXPECT_EQ(a[i].rect, b[i].rect) << what << " tile " << i;
    EXPECT_TRUE(a[i].jpeg == b[i].jpeg) << what << " tile " << i;
  }
}

}  // namespace

TEST(DamageScan, SameTilesAsAFullScanOnARecordedSession) {
  for (unsigned helpers : {0u, 2u}) {
    TileStreamer full(helpers), limited(helpers);
    Image img = stream::testing::gradient_image(W, H);
    // The first image is a full refresh whatever the damage says.
    const ScanResult first_full = full.scan(img.px, W, H);
    const ScanResult first_limited = limited.scan(img.px, W, H, std::vector<Rect>{{0, 0, 1, 1}});
    EXPECT_TRUE(first_limited.full_refresh);
    EXPECT_EQ(first_full.rects, first_limited.rects);
    int changed_steps = 0;
    for (const Step& step : recorded_session()) {
      step.paint(img);
      const ScanResult a = full.scan(img.px, W, H);
      const ScanResult b = limited.scan(img.px, W, H, step.damage);
      EXPECT_FALSE(b.full_refresh) << step.what;
      EXPECT_EQ(a.rects, b.rects) << step.what;
      expect_same_tiles(encode(img, a, full), encode(img, b, limited), step.what);
      changed_steps += !a.rects.empty();
    }
    EXPECT_EQ(changed_steps, 9);  // the sequence does change the picture
  }
}

TEST(DamageScan, LooksOnlyAtTheCellsTheDamageTouches) {
  TileStreamer streamer(0);
  Image img = stream::testing::gradient_image(W, H);
  streamer.scan(img.px, W, H);
  img.set(200, 100, 0, 0, 0);  // cell (row 1, column 3)
  // Damage elsewhere: the changed cell is not looked at.
  EXPECT_TRUE(streamer.scan(img.px, W, H, std::vector<Rect>{{0, 0, 64, 64}}).rects.empty());
  // Damage on it finds it.
  const ScanResult hit = streamer.scan(img.px, W, H, std::vector<Rect>{{199, 99, 2, 2}});
  EXPECT_EQ(hit.rects, (std::vector<Rect>{{192, 64, 64, 64}}));
  // After a reset the damage is not trusted: everything is sent.
  streamer.reset();
  const ScanResult again = streamer.scan(img.px, W, H, std::vector<Rect>{});
  EXPECT_TRUE(again.full_refresh);
  EXPECT_EQ(again.rects, (std::vector<Rect>{{0, 0, W, H}}));
}
