// The sample frame messages in tests/fixtures/frames still say what their
// README says.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "native/stream_test_support.h"

using namespace palomir::stream;
using namespace palomir::stream::testing;

namespace {

std::filesystem::path fixture_dir() {
  return std::filesystem::path(PALOMIR_TEST_FIXTURES) / "frames";
}

ParsedMessage load(const std::string& name) {
  std::ifstream in(fixture_dir() / name, std::ios::binary);
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto parsed = parse_message(bytes);
  if (!parsed) ADD_FAILURE() << name << " is missing or malformed";
  return parsed.value_or(ParsedMessage{});
}

struct Rgb {
  int r, g, b;
};

// Colour at image point (x, y) of a decoded tile.
Rgb colour_at(const Tile& tile, const Decoded& d, uint32_t x, uint32_t y) {
  const uint8_t* p = d.bgrx.data() + ((size_t(y) - tile.rect.y) * d.width + (x - tile.rect.x)) * 4;
  return {p[2], p[1], p[0]};
}

void expect_colour(const Tile& tile, uint32_t x, uint32_t y, Rgb want) {
  auto d = decode_jpeg(tile.jpeg);
  ASSERT_TRUE(d);
  ASSERT_EQ(uint32_t(d->width), tile.rect.w);
  ASSERT_EQ(uint32_t(d->height), tile.rect.h);
  ASSERT_EQ(d->subsamp, TJSAMP_444);
  Rgb got = colour_at(tile, *d, x, y);
  EXPECT_NEAR(got.r, want.r, 8) << x << "," << y;
  EXPECT_NEAR(got.g, want.g, 8) << x << "," << y;
  EXPECT_NEAR(got.b, want.b, 8) << x << "," << y;
}

std::vector<Rect> rects_of(const ParsedMessage& m) {
  std::vector<Rect> out;
  for (const auto& t : m.tiles) out.push_back(t.rect);
  return out;
}

}  // namespace

TEST(StreamFixtures, QuadrantKeyframe) {
  ParsedMessage m = load("keyframe_320x240_quadrants.bin");
  EXPECT_EQ(m.version, 1);
  EXPECT_EQ(m.keyframe, 1);
  EXPECT_EQ(m.width, 320u);
  EXPECT_EQ(m.height, 240u);
  ASSERT_EQ(rects_of(m), (std::vector<Rect>{{0, 0, 320, 240}}));
  expect_colour(m.tiles[0], 40, 30, {255, 0, 0});
  expect_colour(m.tiles[0], 280, 30, {0, 255, 0});
  expect_colour(m.tiles[0], 40, 210, {0, 0, 255});
  expect_colour(m.tiles[0], 280, 210, {255, 255, 255});
}

TEST(StreamFixtures, UpdateOfTheQuadrants) {
  ParsedMessage m = load("update_320x240.bin");
  EXPECT_EQ(m.keyframe, 0);
  EXPECT_EQ(m.width, 320u);
  EXPECT_EQ(m.height, 240u);
  ASSERT_EQ(rects_of(m), (std::vector<Rect>{{64, 64, 64, 64}, {256, 192, 64, 48}}));
  expect_colour(m.tiles[0], 95, 95, {255, 255, 0});
  expect_colour(m.tiles[0], 66, 66, {255, 0, 0});
  expect_colour(m.tiles[1], 290, 220, {0, 0, 0});
}

TEST(StreamFixtures, GradientKeyframeInThreeStrips) {
  ParsedMessage m = load("keyframe_1024x600_gradient.bin");
  EXPECT_EQ(m.keyframe, 1);
  EXPECT_EQ(m.width, 1024u);
  EXPECT_EQ(m.height, 600u);
  ASSERT_EQ(rects_of(m),
            (std::vector<Rect>{{0, 0, 342, 600}, {342, 0, 342, 600}, {684, 0, 340, 600}}));
  for (const auto& t : m.tiles) {
    uint32_t x = t.rect.x + 100, y = 300;
    expect_colour(t, x, y, {int(x * 255 / 1023), int(y * 255 / 599), 128});
  }
}

TEST(StreamFixtures, NoiseKeyframeInTwoMessages) {
  ParsedMessage first = load("keyframe_512x256_noise.0.bin");
  ParsedMessage second = load("keyframe_512x256_noise.1.bin");
  EXPECT_EQ(first.keyframe, 1);
  EXPECT_EQ(second.keyframe, 1);
  EXPECT_EQ(rects_of(first), (std::vector<Rect>{{0, 0, 171, 256}, {171, 0, 171, 256}}));
  EXPECT_EQ(rects_of(second), (std::vector<Rect>{{342, 0, 170, 256}}));
  for (const auto* m : {&first, &second}) {
    EXPECT_EQ(m->width, 512u);
    EXPECT_EQ(m->height, 256u);
    for (const auto& t : m->tiles) {
      EXPECT_LE(t.jpeg.size(), kMaxTileBytes);
      auto d = decode_jpeg(t.jpeg);
      ASSERT_TRUE(d);
      EXPECT_EQ(uint32_t(d->width), t.rect.w);
      EXPECT_EQ(d->subsamp, TJSAMP_444);
      EXPECT_TRUE(read_layout(t.jpeg).valid);
    }
  }
}
