// JPEG tiles: encode_rect, encode_bounded and the parallel encode_rects.
#include <gtest/gtest.h>

#include "native/stream_test_support.h"
#include "stream/tile_streamer.h"

using namespace palomir::stream;
using namespace palomir::stream::testing;

namespace {

std::string str(const Rect& r) {
  return "(" + std::to_string(r.x) + "," + std::to_string(r.y) + "," + std::to_string(r.w) + "," +
         std::to_string(r.h) + ")";
}

// Annex K luminance tables as a DHT segment stores them: class/id, the 16
// code-length counts (symbols omitted).
const uint8_t kStdDcLumaCounts[16] = {0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0};
const uint8_t kStdAcLumaCounts[16] = {0, 2, 1, 3, 3, 2, 4, 3, 5, 5, 4, 4, 0, 0, 1, 0x7d};

// The baseline, 4:4:4, standard-table, restart-free stream asked of every tile.
void expect_required_jpeg(std::span<const uint8_t> jpeg, int quality) {
  JpegLayout l = read_layout(jpeg);
  ASSERT_TRUE(l.valid);
  EXPECT_TRUE(l.jfif);
  EXPECT_EQ(l.density_unit, 0) << "no density information";
  EXPECT_EQ(l.frame_markers, std::vector<uint8_t>{0xC0}) << "baseline SOF0 only";
  EXPECT_EQ(l.scans, 1) << "not progressive";
  EXPECT_FALSE(l.dri);
  EXPECT_FALSE(l.rst);
  EXPECT_EQ(l.components, 3);
  EXPECT_EQ(l.sampling, (std::vector<int>{0x11, 0x11, 0x11}));
  ASSERT_GE(l.dht.size(), 2u);
  bool dc = false, ac = false;
  for (const auto& t : l.dht) {
    if (t[0] == 0x00) dc = std::equal(t.begin() + 1, t.begin() + 17, kStdDcLumaCounts);
    if (t[0] == 0x10) ac = std::equal(t.begin() + 1, t.begin() + 17, kStdAcLumaCounts);
  }
  EXPECT_TRUE(dc) << "standard DC luminance table";
  EXPECT_TRUE(ac) << "standard AC luminance table";
  EXPECT_EQ(l.luma_dc_quant, quant_for_quality(quality));
}

void expect_tile_decodes(const Image& img, const Tile& tile, double max_mean_error) {
  auto d = decode_jpeg(tile.jpeg);
  ASSERT_TRUE(d.has_value()) << str(tile.rect);
  EXPECT_EQ(uint32_t(d->width), tile.rect.w);
  EXPECT_EQ(uint32_t(d->height), tile.rect.h);
  EXPECT_EQ(d->subsamp, TJSAMP_444);
  EXPECT_LE(compare_tile(img, tile.rect, *d).mean, max_mean_error) << str(tile.rect);
}

void expect_same_tiles(const std::vector<Tile>& a, const std::vector<Tile>& b) {
  ASSERT_EQ(a.size(), b.size());
  for (size_t i = 0; i < a.size(); ++i) {
    EXPECT_EQ(a[i].rect, b[i].rect) << i;
    EXPECT_TRUE(a[i].jpeg == b[i].jpeg) << "tile " << i << " bytes differ";
  }
}

void expect_exact_cover(const std::vector<Tile>& tiles, const Rect& area) {
  std::vector<uint8_t> hits(size_t(area.w) * area.h, 0);
  for (const auto& t : tiles) {
    const Rect& r = t.rect;
    ASSERT_GE(r.x, area.x);
    ASSERT_GE(r.y, area.y);
    ASSERT_LE(r.x + r.w, area.x + area.w) << str(r);
    ASSERT_LE(r.y + r.h, area.y + area.h) << str(r);
    for (uint32_t y = r.y; y < r.y + r.h; ++y)
      for (uint32_t x = r.x; x < r.x + r.w; ++x) ++hits[size_t(y - area.y) * area.w + (x - area.x)];
  }
  for (size_t i = 0; i < hits.size(); ++i) ASSERT_EQ(hits[i], 1) << "pixel " << i;
}

// Text-like strokes, flat panels and a noisy photo-like block.
Image desktop_image(uint32_t w, uint32_t h) {
  Image img = gradient_image(w, h);
  img.fill({0, 0, w, std::min(h, 30u)}, 40, 40, 48);
  img.fill({w / 8, h / 6, w / 3, h / 2}, 250, 250, 250);
  for (uint32_t y = h / 6 + 10; h >= 100 && y < h / 6 + h / 2 - 10; y += 14)
    for (uint32_t x = w / 8 + 10; w >= 100 && x < w / 8 + w / 3 - 10; ++x)
      if ((x * 7 + y) % 11 < 5) img.set(x, y + (x % 3), 20, 20, 20);
  Image photo = noise_image(w / 3, h / 3, 9);
  for (uint32_t y = 0; y < h / 3; ++y)
    for (uint32_t x = 0; x < w / 3; ++x) {
      const uint8_t* p = photo.at(x, y);
      img.set(w / 2 + x, h / 2 + y, uint8_t(100 + p[0] / 3 + x / 8), uint8_t(80 + p[1] / 4 + y / 6),
              uint8_t(60 + p[2] / 5));
    }
  return img;
}

}  // namespace

TEST(EncodeRect, ProducesTheRequiredJpegAtBothQualities) {
  Image img = gradient_image(300, 200);
  std::vector<uint8_t> scratch, jpeg;
  const Rect rects[] = {{0, 0, 300, 200}, {17, 9, 101, 77}, {299, 199, 1, 1}, {0, 150, 300, 50}};
  for (int quality : {62, 42}) {
    for (const auto& r : rects) {
      SCOPED_TRACE(str(r) + " q" + std::to_string(quality));
      ASSERT_TRUE(encode_rect(img.px, img.stride(), r, quality, scratch, jpeg));
      expect_required_jpeg(jpeg, quality);
      expect_tile_decodes(img, Tile{r, jpeg}, 4.0);
    }
  }
}

TEST(EncodeRect, FlatColoursComeBackExactlyEnough) {
  Image img(128, 64);
  img.fill({0, 0, 64, 64}, 255, 0, 0);
  img.fill({64, 0, 64, 64}, 0, 0, 255);
  std::vector<uint8_t> scratch, jpeg;
  ASSERT_TRUE(encode_rect(img.px, img.stride(), {0, 0, 128, 64}, 62, scratch, jpeg));
  auto d = decode_jpeg(jpeg);
  ASSERT_TRUE(d);
  // Away from the colour edge (no chroma subsampling, so the edge stays sharp).
  const uint8_t* red = d->bgrx.data() + (10 * 128 + 10) * 4;
  const uint8_t* blue = d->bgrx.data() + (10 * 128 + 100) * 4;
  EXPECT_NEAR(red[2], 255, 6);
  EXPECT_NEAR(red[0], 0, 6);
  EXPECT_NEAR(blue[0], 255, 6);
  EXPECT_NEAR(blue[2], 0, 6);
  const uint8_t* left_of_edge = d->bgrx.data() + (10 * 128 + 62) * 4;
  EXPECT_GT(left_of_edge[2], 200);
}

TEST(EncodeRect, IgnoresTheFourthByte) {
  Image a = gradient_image(96, 80), b = a;
  for (size_t i = 3; i < b.px.size(); i += 4) b.px[i] = uint8_t(i * 13);
  std::vector<uint8_t> scratch, ja, jb;
  ASSERT_TRUE(encode_rect(a.px, a.stride(), {5, 5, 80, 70}, 62, scratch, ja));
  ASSERT_TRUE(encode_rect(b.px, b.stride(), {5, 5, 80, 70}, 62, scratch, jb));
  EXPECT_TRUE(ja == jb);
}

TEST(EncodeRect, RejectsEmptyAndOutsideRectangles) {
  Image img = gradient_image(100, 50);
  std::vector<uint8_t> scratch, jpeg{1, 2, 3};
  struct Case {
    const char* name;
    Rect rect;
    size_t bytes;
  } cases[] = {
      {"zero width", {0, 0, 0, 10}, img.px.size()},
      {"zero height", {0, 0, 10, 0}, img.px.size()},
      {"below the image", {0, 45, 10, 6}, img.px.size()},
      {"past the right edge", {95, 0, 6, 10}, img.px.size()},
      {"huge offsets", {0xFFFFFFF0u, 0xFFFFFFF0u, 16, 16}, img.px.size()},
      {"buffer shorter than the rows", {0, 0, 100, 50}, img.px.size() - 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(encode_rect(std::span(img.px.data(), c.bytes), img.stride(), c.rect, 62, scratch, jpeg));
  }
  // The last row ending exactly at the last byte is inside.
  EXPECT_TRUE(encode_rect(img.px, img.stride(), {90, 40, 10, 10}, 62, scratch, jpeg));
  for (int quality : {0, -5, 101}) {
    EXPECT_FALSE(encode_rect(img.px, img.stride(), {0, 0, 10, 10}, quality, scratch, jpeg)) << quality;
  }
}

TEST(EncodeBounded, FirstFrameOf1920x1080IsEightStrips) {
  Image img = gradient_image(1920, 1080);
  TileStreamer s;
  ScanResult scan = s.scan(img.px, 1920, 1080);
  ASSERT_EQ(scan.rects.size(), 1u);
  std::vector<Tile> tiles;
  encode_bounded(img.px, img.stride(), scan.rects[0], 62, s.scratch(), tiles);
  ASSERT_EQ(tiles.size(), 8u);
  for (uint32_t i = 0; i < 8; ++i) {
    EXPECT_EQ(tiles[i].rect, (Rect{240 * i, 0, 240, 1080}));
    EXPECT_LE(tiles[i].jpeg.size(), kMaxTileBytes);
    expect_required_jpeg(tiles[i].jpeg, 62);
    expect_tile_decodes(img, tiles[i], 4.0);
  }
}

TEST(EncodeBounded, OversizedJpegIsCutAndReencodedAtTheSameQuality) {
  // Noise compresses badly: a 512x512 rectangle is far over the byte limit.
  Image img = noise_image(600, 560, 3);
  const Rect area{40, 30, 512, 512};
  std::vector<uint8_t> scratch, whole;
  ASSERT_TRUE(encode_rect(img.px, img.stride(), area, 62, scratch, whole));
  ASSERT_GT(whole.size(), 4 * kMaxTileBytes);

  std::vector<Tile> tiles;
  encode_bounded(img.px, img.stride(), area, 62, scratch, tiles);
  ASSERT_GT(tiles.size(), 4u);
  expect_exact_cover(tiles, area);
  for (const auto& t : tiles) {
    EXPECT_LE(t.jpeg.size(), kMaxTileBytes) << str(t.rect);
    expect_required_jpeg(t.jpeg, 62);
    expect_tile_decodes(img, t, 40.0);
  }
  // The first cut is into horizontal bands (square rectangle), top first.
  EXPECT_EQ(tiles.front().rect.x, area.x);
  EXPECT_EQ(tiles.front().rect.y, area.y);
}

TEST(EncodeBounded, UnsplittableLargeTileIsSentAnyway) {
  // A rectangle shorter than 64 on both sides cannot be cut; whatever its
  // size it is one tile. (Real JPEGs of such a rectangle stay far below
  // the byte limit, so this checks that it is not dropped or cut.)
  Image img = noise_image(63, 63, 4);
  std::vector<uint8_t> scratch;
  std::vector<Tile> tiles;
  encode_bounded(img.px, img.stride(), {0, 0, 63, 63}, 100, scratch, tiles);
  ASSERT_EQ(tiles.size(), 1u);
  EXPECT_EQ(tiles[0].rect, (Rect{0, 0, 63, 63}));
}

TEST(EncodeBounded, FailedRectangleContributesNothing) {
  Image img = gradient_image(100, 100);
  std::vector<uint8_t> scratch;
  std::vector<Tile> tiles;
  encode_bounded(img.px, img.stride(), {0, 64, 100, 64}, 62, scratch, tiles);
  encode_bounded(img.px, img.stride(), {0, 0, 0, 0}, 62, scratch, tiles);
  EXPECT_TRUE(tiles.empty());
  encode_bounded(img.px, img.stride(), {0, 0, 64, 64}, 62, scratch, tiles);
  EXPECT_EQ(tiles.size(), 1u);
}

TEST(EncodeRects, SameBytesAndOrderAsOneByOne) {
  Image img = desktop_image(1920, 1080);
  const std::vector<Rect> lists[] = {
      {{0, 0, 1920, 1080}},
      {{64, 0, 192, 128},
       {960, 540, 640, 360},      // the photo-like block: cut by bytes
       {0, 1000, 1920, 80},       // cut by area
       {1900, 1070, 64, 64},      // outside: nothing
       {1856, 1024, 64, 56},
       {0, 0, 1920, 1080}},
      {{128, 64, 64, 64}},
      {},
  };
  for (auto [helpers, quality] : {std::pair{1u, 62}, {3u, 42}}) {
    TileStreamer streamer(helpers);
    for (const auto& rects : lists) {
      std::vector<Tile> expected;
      std::vector<uint8_t> scratch;
      for (const auto& r : rects) encode_bounded(img.px, img.stride(), r, quality, scratch, expected);
      // Twice on one streamer: its reused buffers must not leak into results.
      for (int round = 0; round < 2; ++round) {
        std::vector<Tile> got;
        encode_rects(img.px, img.stride(), rects, quality, streamer, got);
        expect_same_tiles(got, expected);
      }
    }
  }
}

TEST(EncodeRects, KeyframeTilesCoverTheImageExactlyOnce) {
  const std::pair<uint32_t, uint32_t> sizes[] = {{1920, 1080}, {1000, 700}, {65, 65},
                                                 {1, 1},       {3000, 100}, {2561, 1601}};
  for (auto [w, h] : sizes) {
    SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
    Image img = desktop_image(w, h);
    TileStreamer s;
    ScanResult scan = s.scan(img.px, w, h);
    ASSERT_TRUE(scan.full_refresh);
    std::vector<Tile> tiles;
    encode_rects(img.px, img.stride(), scan.rects, 62, s, tiles);
    expect_exact_cover(tiles, {0, 0, w, h});
    for (const auto& t : tiles) {
      EXPECT_LE(uint64_t(t.rect.w) * t.rect.h, kMaxTilePixels);
      expect_tile_decodes(img, t, 30.0);  // the noisy block dominates
    }
  }
}

// The marker checks above would see a stream that breaks the requirements.
TEST(JpegLayoutReader, SeesProgressiveRestartsAndOptimizedTables) {
  Image img = gradient_image(64, 48);
  std::unique_ptr<void, TjFree> handle(tjInitCompress());
  auto compress = [&](int flags) {
    unsigned char* buf = nullptr;
    unsigned long size = 0;
    EXPECT_EQ(tjCompress2(handle.get(), img.px.data(), 64, 0, 48, TJPF_BGRX, &buf, &size, TJSAMP_444,
                          62, flags),
              0);
    std::vector<uint8_t> out(buf, buf + size);
    tjFree(buf);
    return out;
  };
  JpegLayout progressive = read_layout(compress(TJFLAG_PROGRESSIVE));
  EXPECT_TRUE(progressive.valid);
  EXPECT_EQ(progressive.frame_markers, std::vector<uint8_t>{0xC2});
  EXPECT_GT(progressive.scans, 1);

  // TurboJPEG reads these variables at every compression.
  setenv("TJ_RESTART", "1", 1);
  setenv("TJ_OPTIMIZE", "1", 1);
  JpegLayout tweaked = read_layout(compress(0));
  unsetenv("TJ_RESTART");
  unsetenv("TJ_OPTIMIZE");
  EXPECT_TRUE(tweaked.valid);
  EXPECT_TRUE(tweaked.dri);
  EXPECT_TRUE(tweaked.rst);
  bool standard_dc = false;
  for (const auto& t : tweaked.dht)
    if (t[0] == 0x00) standard_dc = std::equal(t.begin() + 1, t.begin() + 17, kStdDcLumaCounts);
  EXPECT_FALSE(standard_dc);

  JpegLayout plain = read_layout(compress(0));
  EXPECT_FALSE(plain.dri);
  EXPECT_FALSE(plain.rst);
}
