#include "stream/frame_message.h"

#include <gtest/gtest.h>

#include "native/stream_test_support.h"

using namespace palomir::stream;
using namespace palomir::stream::testing;

namespace {

// A tile whose record (12 header bytes + JPEG) takes `record` bytes.
Tile tile_with_record(uint32_t index, size_t record) {
  Tile t;
  t.rect = {index * 64, 0, 64, 64};
  t.jpeg.assign(record - kTileHeaderBytes, uint8_t(index + 1));
  return t;
}

std::vector<size_t> sizes_of(const std::vector<std::vector<uint8_t>>& messages) {
  std::vector<size_t> out;
  for (const auto& m : messages) out.push_back(m.size());
  return out;
}

// Tile indexes (via the fill byte) of each message, parsed back.
std::vector<std::vector<int>> layout_of(const std::vector<std::vector<uint8_t>>& messages) {
  std::vector<std::vector<int>> out;
  for (const auto& m : messages) {
    auto parsed = parse_message(m);
    EXPECT_TRUE(parsed.has_value());
    if (!parsed) return out;
    std::vector<int> ids;
    for (const auto& t : parsed->tiles) ids.push_back(t.jpeg.empty() ? -1 : t.jpeg[0] - 1);
    out.push_back(ids);
  }
  return out;
}

}  // namespace

TEST(PackMessage, ByteExactSingleTile) {
  Tile t;
  t.rect = {0, 0, 240, 1080};
  for (int i = 0; i < 1000; ++i) t.jpeg.push_back(uint8_t(i * 7));
  std::vector<uint8_t> m = pack_message(1920, 1080, 1, std::span(&t, 1));
  ASSERT_EQ(m.size(), 10u + 12u + 1000u);
  EXPECT_EQ(m.capacity(), m.size()) << "allocated at its exact length";
  const std::vector<uint8_t> head = {0x50, 0x4C, 0x01, 0x01, 0x80, 0x07, 0x38, 0x04, 0x01, 0x00,
                                     0x00, 0x00, 0x00, 0x00, 0xF0, 0x00, 0x38, 0x04, 0xE8, 0x03, 0x00, 0x00};
  EXPECT_EQ(std::vector<uint8_t>(m.begin(), m.begin() + 22), head);
  EXPECT_TRUE(std::equal(t.jpeg.begin(), t.jpeg.end(), m.begin() + 22));
}

TEST(PackMessage, FieldsAreLittleEndianLow16Bits) {
  std::vector<Tile> tiles(2);
  tiles[0].rect = {0x1234, 0x0102, 0x00FF, 0xABCD};
  tiles[0].jpeg.assign(0x010203, 0x11);
  tiles[1].rect = {1, 2, 3, 4};
  tiles[1].jpeg = {0x22};
  std::vector<uint8_t> m = pack_message(0x0A0B, 0xFFFF, 0, tiles);
  ASSERT_EQ(m.size(), 10u + 12u + 0x010203u + 12u + 1u);
  EXPECT_EQ(std::vector<uint8_t>(m.begin(), m.begin() + 22),
            (std::vector<uint8_t>{'P', 'L', 1, 0, 0x0B, 0x0A, 0xFF, 0xFF, 2, 0, 0x34, 0x12, 0x02, 0x01,
                                  0xFF, 0x00, 0xCD, 0xAB, 0x03, 0x02, 0x01, 0x00}));
  const size_t second = 22 + 0x010203;
  EXPECT_EQ(std::vector<uint8_t>(m.begin() + second, m.end()),
            (std::vector<uint8_t>{1, 0, 2, 0, 3, 0, 4, 0, 1, 0, 0, 0, 0x22}));
}

TEST(PackMessage, NoTilesNoMessage) {
  EXPECT_TRUE(pack_message(10, 10, 0, {}).empty());
}

struct PackCase {
  const char* name;
  std::vector<size_t> records;
  std::vector<size_t> message_sizes;
  std::vector<std::vector<int>> layout;
};

TEST(PackFrame, SplitsAtTheMessageBudget) {
  const size_t fill = kMaxMessageBytes - 10 - 50000;
  const PackCase cases[] = {
      {"60000 and 40000 do not fit together", {60000, 40000}, {60010, 40010}, {{0}, {1}}},
      {"50000 and the rest fit exactly", {50000, fill}, {98304}, {{0, 1}}},
      {"one byte more goes alone", {50000, fill + 1}, {50010, fill + 11}, {{0}, {1}}},
      {"150000-byte tile alone between others",
       {1000, 12 + 150000, 2000},
       {1010, 150022, 2010},
       {{0}, {1}, {2}}},
      {"big tile after two small ones",
       {1000, 2000, 12 + 150000, 3000, 4000},
       {3010, 150022, 7010},
       {{0, 1}, {2}, {3, 4}}},
      {"big tile first", {12 + 150000, 13}, {150022, 23}, {{0}, {1}}},
      {"many small tiles", std::vector<size_t>(30000, 12),
       {98302, 98302, 98302, 65134},
       {}},
      {"nothing", {}, {}, {}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::vector<Tile> tiles;
    for (size_t i = 0; i < tc.records.size(); ++i) tiles.push_back(tile_with_record(uint32_t(i % 200), tc.records[i]));
    auto messages = pack_frame(tiles, 1920, 1080, false);
    EXPECT_EQ(sizes_of(messages), tc.message_sizes);
    if (!tc.layout.empty()) {
      EXPECT_EQ(layout_of(messages), tc.layout);
    }
    // Order and content survive: all tiles, in order, nothing split.
    size_t next = 0;
    for (const auto& m : messages) {
      EXPECT_TRUE(m.size() <= kMaxMessageBytes || parse_message(m)->tiles.size() == 1);
      auto parsed = parse_message(m);
      ASSERT_TRUE(parsed);
      EXPECT_EQ(parsed->keyframe, 0);
      EXPECT_EQ(parsed->width, 1920u);
      EXPECT_EQ(parsed->height, 1080u);
      for (const auto& t : parsed->tiles) {
        ASSERT_LT(next, tiles.size());
        EXPECT_EQ(t.rect, tiles[next].rect);
        EXPECT_TRUE(t.jpeg == tiles[next].jpeg);
        ++next;
      }
    }
    EXPECT_EQ(next, tiles.size());
  }
}

TEST(PackFrame, KeyframeFlagOnEveryMessage) {
  std::vector<Tile> tiles;
  for (uint32_t i = 0; i < 8; ++i) tiles.push_back(tile_with_record(i, 40000));
  auto messages = pack_frame(tiles, 1920, 1080, true);
  ASSERT_EQ(messages.size(), 4u);
  for (const auto& m : messages) {
    EXPECT_EQ(m[2], 1);
    EXPECT_EQ(m[3], 1);
  }
  for (const auto& m : pack_frame(tiles, 1920, 1080, false)) EXPECT_EQ(m[3], 0);
}

TEST(PackFrame, RealKeyframeRoundTripsThroughAParser) {
  Image img = noise_image(640, 480, 11);
  TileStreamer s;
  ScanResult scan = s.scan(img.px, 640, 480);
  std::vector<Tile> tiles;
  encode_rects(img.px, img.stride(), scan.rects, 62, s, tiles);
  auto messages = pack_frame(tiles, 640, 480, scan.full_refresh);
  ASSERT_GT(messages.size(), 1u) << "noise needs several messages";
  std::vector<uint8_t> hits(640 * 480, 0);
  for (const auto& m : messages) {
    auto parsed = parse_message(m);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->keyframe, 1);
    EXPECT_LE(m.size(), kMaxMessageBytes);
    for (const auto& t : parsed->tiles) {
      auto d = decode_jpeg(t.jpeg);
      ASSERT_TRUE(d);
      EXPECT_EQ(uint32_t(d->width), t.rect.w);
      EXPECT_EQ(uint32_t(d->height), t.rect.h);
      for (uint32_t y = t.rect.y; y < t.rect.y + t.rect.h; ++y)
        for (uint32_t x = t.rect.x; x < t.rect.x + t.rect.w; ++x) ++hits[y * 640 + x];
    }
  }
  for (auto h : hits) ASSERT_EQ(h, 1);
}
