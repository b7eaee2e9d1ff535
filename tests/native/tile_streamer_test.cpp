#include "stream/tile_streamer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "native/stream_test_support.h"

using namespace palomir::stream;
using namespace palomir::stream::testing;

namespace {

std::string str(const Rect& r) {
  return "(" + std::to_string(r.x) + "," + std::to_string(r.y) + "," + std::to_string(r.w) + "," +
         std::to_string(r.h) + ")";
}

std::vector<std::string> strs(const std::vector<Rect>& rects) {
  std::vector<std::string> out;
  for (const auto& r : rects) out.push_back(str(r));
  return out;
}

// Flips one byte inside cell (row, col) so its fingerprint changes.
void touch_cell(Image& img, uint32_t row, uint32_t col) {
  uint32_t x = std::min(img.width - 1, col * 64 + 3);
  uint32_t y = std::min(img.height - 1, row * 64 + 5);
  img.at(x, y)[1] ^= 0x5a;
}

void expect_hashes_match_reference(const TileStreamer& s, const Image& img,
                                   std::span<const uint8_t> px) {
  const uint32_t cols = (img.width + 63) / 64, rows = (img.height + 63) / 64;
  ASSERT_EQ(s.hashes().size(), size_t(cols) * rows);
  for (uint32_t r = 0; r < rows; ++r)
    for (uint32_t c = 0; c < cols; ++c)
      ASSERT_EQ(s.hashes()[r * cols + c], reference_fingerprint(px, img.width, img.height, r, c))
          << img.width << "x" << img.height << " cell " << r << "," << c;
}

}  // namespace

// ---- Fingerprints -------------------------------------------------------

TEST(TileStreamerFingerprint, MatchesReferenceForAllShapes) {
  // Odd and even tails, single pixels, exact multiples, and sizes large
  // enough for the scan to be shared between threads.
  const std::pair<uint32_t, uint32_t> sizes[] = {
      {1, 1}, {7, 3}, {64, 64}, {65, 65}, {127, 129}, {200, 70}, {130, 1}, {1, 130},
      {1000, 600}, {1920, 1080}, {1921, 1079}, {4095, 200}};
  uint32_t seed = 1;
  for (auto [w, h] : sizes) {
    Image img = noise_image(w, h, seed++);
    TileStreamer s;
    s.scan(img.px, w, h);
    expect_hashes_match_reference(s, img, img.px);
    // A second scan after changes updates exactly the changed cells.
    touch_cell(img, (h - 1) / 64, (w - 1) / 64);
    touch_cell(img, 0, 0);
    s.scan(img.px, w, h);
    expect_hashes_match_reference(s, img, img.px);
  }
}

TEST(TileStreamerFingerprint, TailBytesOf65x65Grid) {
  Image img(65, 65);
  for (size_t i = 0; i < img.px.size(); ++i) img.px[i] = uint8_t(i * 31 + 7);
  TileStreamer s;
  ScanResult res = s.scan(img.px, 65, 65);
  ASSERT_EQ(s.hashes().size(), 4u);
  EXPECT_EQ(strs(res.rects), (std::vector<std::string>{"(0,0,65,65)"}));

  const uint64_t basis = 0xcbf29ce484222325ull, prime = 0x100000001b3ull;
  auto byte_fold = [&](uint64_t h, uint32_t x, uint32_t y) {
    for (int b = 0; b < 4; ++b) h = (h ^ img.at(x, y)[b]) * prime;
    return h;
  };
  auto word_fold = [&](uint64_t h, uint32_t x0, uint32_t y) {
    for (uint32_t x = x0; x < x0 + 64; x += 2) {
      uint64_t v;
      std::memcpy(&v, img.at(x, y), 8);  // little-endian host
      h = (h ^ v) * prime;
    }
    return h;
  };
  // Cell (0,1): 64 rows of one pixel, each folded byte by byte.
  uint64_t right = basis;
  for (uint32_t y = 0; y < 64; ++y) right = byte_fold(right, 64, y);
  // Cell (1,0): one row of 64 pixels, 32 words.
  uint64_t bottom = word_fold(basis, 0, 64);
  // Cell (1,1): a single pixel.
  uint64_t corner = byte_fold(basis, 64, 64);
  EXPECT_EQ(s.hashes()[1], right);
  EXPECT_EQ(s.hashes()[2], bottom);
  EXPECT_EQ(s.hashes()[3], corner);

  // Folding the 4-byte tail as one zero-padded word would differ.
  uint32_t tail;
  std::memcpy(&tail, img.at(64, 64), 4);
  EXPECT_NE(corner, (basis ^ uint64_t(tail)) * prime);
}

TEST(TileStreamerFingerprint, ShortBufferLeavesOutRowsBeyondTheBytes) {
  Image img = noise_image(100, 90, 5);
  for (size_t cut : {size_t(100 * 4 * 70 + 300), size_t(100 * 4 * 64), size_t(17)}) {
    std::span<const uint8_t> px(img.px.data(), cut);
    TileStreamer s;
    s.scan(px, 100, 90);
    expect_hashes_match_reference(s, img, px);
  }
}

// ---- Change scan --------------------------------------------------------

TEST(TileStreamerScan, FirstFrameIsOneFullRefreshThenNothing) {
  Image img = gradient_image(1920, 1080);
  TileStreamer s;
  ScanResult first = s.scan(img.px, 1920, 1080);
  EXPECT_TRUE(first.full_refresh);
  EXPECT_EQ(strs(first.rects), (std::vector<std::string>{"(0,0,1920,1080)"}));
  EXPECT_EQ(s.hashes().size(), 30u * 17u);

  ScanResult again = s.scan(img.px, 1920, 1080);
  EXPECT_FALSE(again.full_refresh);
  EXPECT_TRUE(again.rects.empty());
}

struct ChangeCase {
  const char* name;
  uint32_t width, height;
  std::vector<std::pair<uint32_t, uint32_t>> cells;  // (row, col)
  std::vector<std::string> rects;
};

TEST(TileStreamerScan, JoinsChangedCellsIntoRectangles) {
  const ChangeCase cases[] = {
      {"one cell inside", 1000, 700, {{3, 4}}, {"(256,192,64,64)"}},
      {"cell in last column is clipped", 1000, 700, {{2, 15}}, {"(960,128,40,64)"}},
      {"cell in last row is clipped", 1000, 700, {{10, 0}}, {"(0,640,64,60)"}},
      {"corner cell is clipped both ways", 1000, 700, {{10, 15}}, {"(960,640,40,60)"}},
      {"columns 2-4 in rows 0 and 1 join", 320, 200, {{0, 2}, {0, 3}, {0, 4}, {1, 2}, {1, 3}, {1, 4}},
       {"(128,0,192,128)"}},
      {"columns 2-4 then 2-5 stay apart", 400, 200,
       {{0, 2}, {0, 3}, {0, 4}, {1, 2}, {1, 3}, {1, 4}, {1, 5}},
       {"(128,0,192,64)", "(128,64,256,64)"}},
      {"two runs in one row, left first", 640, 200, {{0, 1}, {0, 3}, {0, 4}},
       {"(64,0,64,64)", "(192,0,128,64)"}},
      {"narrowing run starts a new rectangle", 640, 256, {{0, 1}, {0, 2}, {0, 3}, {1, 2}},
       {"(64,0,192,64)", "(128,64,64,64)"}},
      {"rectangles listed in the order they end", 640, 256, {{0, 0}, {0, 1}, {0, 4}, {1, 4}, {2, 0}},
       {"(0,0,128,64)", "(256,0,64,128)", "(0,128,64,64)"}},
      {"same row ends keep left-to-right order", 640, 256, {{0, 5}, {0, 1}, {1, 1}, {1, 5}},
       {"(64,0,64,128)", "(320,0,64,128)"}},
      {"column reaching the bottom closes at the image edge", 200, 150, {{0, 1}, {1, 1}, {2, 1}},
       {"(64,0,64,150)"}},
      {"full rows join", 130, 130, {{0, 0}, {0, 1}, {0, 2}, {1, 0}, {1, 1}, {1, 2}},
       {"(0,0,130,128)"}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Image img = gradient_image(tc.width, tc.height);
    TileStreamer s;
    s.scan(img.px, tc.width, tc.height);
    for (auto [r, c] : tc.cells) touch_cell(img, r, c);
    ScanResult res = s.scan(img.px, tc.width, tc.height);
    EXPECT_FALSE(res.full_refresh);
    EXPECT_EQ(strs(res.rects), tc.rects);
  }
}

TEST(TileStreamerScan, RandomChangesAreCoveredExactlyOnce) {
  const uint32_t w = 1000, h = 700, cols = 16, rows = 11;
  std::mt19937 rng(42);
  for (int round = 0; round < 40; ++round) {
    Image img = gradient_image(w, h);
    TileStreamer s;
    s.scan(img.px, w, h);
    std::set<std::pair<uint32_t, uint32_t>> changed;
    int density = 1 + round % 6;
    for (uint32_t r = 0; r < rows; ++r)
      for (uint32_t c = 0; c < cols; ++c)
        if (rng() % 8 < uint32_t(density)) {
          touch_cell(img, r, c);
          changed.insert({r, c});
        }
    ScanResult res = s.scan(img.px, w, h);
    // Count cover per cell; every changed cell once, no unchanged cell.
    std::vector<int> hits(cols * rows, 0);
    uint32_t last_bottom = 0;
    for (const auto& rect : res.rects) {
      ASSERT_EQ(rect.x % 64, 0u);
      ASSERT_EQ(rect.y % 64, 0u);
      ASSERT_LE(rect.x + rect.w, w);
      ASSERT_LE(rect.y + rect.h, h);
      ASSERT_TRUE(rect.w % 64 == 0 || rect.x + rect.w == w) << str(rect);
      ASSERT_TRUE(rect.h % 64 == 0 || rect.y + rect.h == h) << str(rect);
      ASSERT_GE(rect.y + rect.h, last_bottom) << "ordered by bottom edge";
      last_bottom = rect.y + rect.h;
      for (uint32_t r = rect.y / 64; r * 64 < rect.y + rect.h; ++r)
        for (uint32_t c = rect.x / 64; c * 64 < rect.x + rect.w; ++c) ++hits[r * cols + c];
    }
    for (uint32_t r = 0; r < rows; ++r)
      for (uint32_t c = 0; c < cols; ++c)
        ASSERT_EQ(hits[r * cols + c], changed.count({r, c}) ? 1 : 0) << r << "," << c;
  }
}

TEST(TileStreamerScan, ResetAndSizeChangeGiveFullRefresh) {
  Image img = gradient_image(300, 200);
  TileStreamer s;
  EXPECT_TRUE(s.scan(img.px, 300, 200).full_refresh);
  EXPECT_TRUE(s.scan(img.px, 300, 200).rects.empty());

  s.reset();
  EXPECT_EQ(s.width(), 0u);
  EXPECT_TRUE(s.hashes().empty());
  ScanResult after_reset = s.scan(img.px, 300, 200);
  EXPECT_TRUE(after_reset.full_refresh);
  EXPECT_EQ(strs(after_reset.rects), (std::vector<std::string>{"(0,0,300,200)"}));

  // Same byte count, other shape: still a new grid.
  ScanResult reshaped = s.scan(img.px, 200, 300);
  EXPECT_TRUE(reshaped.full_refresh);
  EXPECT_EQ(strs(reshaped.rects), (std::vector<std::string>{"(0,0,200,300)"}));
  Image wider = gradient_image(301, 200);
  ScanResult resized = s.scan(wider.px, 301, 200);
  EXPECT_TRUE(resized.full_refresh);
  EXPECT_EQ(strs(resized.rects), (std::vector<std::string>{"(0,0,301,200)"}));
}

TEST(TileStreamerScan, ChangeThatReturnsBeforeTheScanIsNotSent) {
  Image img = gradient_image(256, 256);
  TileStreamer s;
  s.scan(img.px, 256, 256);
  uint8_t saved = img.at(70, 70)[0];
  img.at(70, 70)[0] ^= 0xff;
  img.at(70, 70)[0] = saved;
  EXPECT_TRUE(s.scan(img.px, 256, 256).rects.empty());

  // Changed, scanned, then changed back: both scans report the cell.
  img.at(70, 70)[0] ^= 0xff;
  EXPECT_EQ(strs(s.scan(img.px, 256, 256).rects), (std::vector<std::string>{"(64,64,64,64)"}));
  img.at(70, 70)[0] = saved;
  EXPECT_EQ(strs(s.scan(img.px, 256, 256).rects), (std::vector<std::string>{"(64,64,64,64)"}));
}

TEST(TileStreamerScan, LargeImageChangesFoundInEveryRegion) {
  // The scan shared between threads (and kept on one): changes near the
  // boundaries of its row chunks are found and joined like anywhere else.
  for (unsigned helpers : {0u, 1u, 3u}) {
    SCOPED_TRACE(helpers);
    Image img = gradient_image(1920, 1080);
    TileStreamer s(helpers);
    s.scan(img.px, 1920, 1080);
    for (uint32_t r = 0; r < 17; ++r) touch_cell(img, r, 7);
    touch_cell(img, 16, 29);
    ScanResult res = s.scan(img.px, 1920, 1080);
    EXPECT_EQ(strs(res.rects), (std::vector<std::string>{"(448,0,64,1080)", "(1856,1024,64,56)"}));
    expect_hashes_match_reference(s, img, img.px);
  }
}

TEST(TileStreamerScan, UnusableSizesAreRefusedWithoutTouchingState) {
  Image img = gradient_image(128, 64);
  TileStreamer s;
  s.scan(img.px, 128, 64);
  std::vector<uint8_t> big(70000 * 4, 0);
  for (auto [w, h] : {std::pair{0u, 64u}, {128u, 0u}, {65536u, 1u}, {1u, 65536u}, {70000u, 1u}}) {
    ScanResult r = s.scan(big, w, h);
    EXPECT_TRUE(r.rects.empty()) << w << "x" << h;
    EXPECT_FALSE(r.full_refresh);
  }
  EXPECT_EQ(s.width(), 128u);
  EXPECT_TRUE(s.scan(img.px, 128, 64).rects.empty());
  // The largest side is fine.
  std::vector<uint8_t> row(65535 * 4, 7);
  EXPECT_EQ(strs(s.scan(row, 65535, 1).rects), (std::vector<std::string>{"(0,0,65535,1)"}));
}

// ---- split_bands --------------------------------------------------------

struct SplitCase {
  Rect rect;
  uint64_t parts;
  std::vector<std::string> bands;
};

TEST(SplitBands, CutsAlongTheLongerSide) {
  const SplitCase cases[] = {
      {{0, 0, 500, 40}, 4, {"(0,0,125,40)", "(125,0,125,40)", "(250,0,125,40)", "(375,0,125,40)"}},
      {{0, 0, 40, 40}, 1, {"(0,0,40,40)"}},
      {{0, 0, 40, 40}, 4, {"(0,0,40,40)"}},
      {{0, 0, 40, 40}, 1000, {"(0,0,40,40)"}},
      {{0, 0, 64, 64}, 3, {"(0,0,64,32)", "(0,32,64,32)"}},
      {{0, 0, 1920, 1080}, 8,
       {"(0,0,240,1080)", "(240,0,240,1080)", "(480,0,240,1080)", "(720,0,240,1080)",
        "(960,0,240,1080)", "(1200,0,240,1080)", "(1440,0,240,1080)", "(1680,0,240,1080)"}},
      {{10, 20, 40, 500}, 4, {"(10,20,40,125)", "(10,145,40,125)", "(10,270,40,125)", "(10,395,40,125)"}},
      {{5, 6, 300, 200}, 1, {"(5,6,300,200)"}},
      {{5, 6, 300, 200}, 0, {"(5,6,300,200)"}},
      {{0, 0, 100, 100}, 7, {"(0,0,100,34)", "(0,34,100,34)", "(0,68,100,32)"}},
      {{0, 0, 130, 10}, 4, {"(0,0,33,10)", "(33,0,33,10)", "(66,0,33,10)", "(99,0,31,10)"}},
      {{0, 0, 63, 63}, 9, {"(0,0,63,63)"}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(str(tc.rect) + " parts " + std::to_string(tc.parts));
    EXPECT_EQ(strs(split_bands(tc.rect, tc.parts)), tc.bands);
  }
}
