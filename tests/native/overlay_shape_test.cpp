#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "commands/command_table.h"
#include "commands/commands_window.h"
#include "commands/overlay_shape.h"
#include "commands/window_host_fake.h"

using namespace palomir;
using commands::FakeWindowHost;
using commands::ShapeMask;
using commands::ShapeRect;
using Pixels = std::set<std::pair<int32_t, int32_t>>;
using Log = std::vector<std::string>;

namespace {

std::string encode_base64(const std::vector<uint8_t>& bytes) {
  static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    uint32_t group = uint32_t{bytes[i]} << 16;
    if (i + 1 < bytes.size()) group |= uint32_t{bytes[i + 1]} << 8;
    if (i + 2 < bytes.size()) group |= bytes[i + 2];
    out += alphabet[(group >> 18) & 63];
    out += alphabet[(group >> 12) & 63];
    out += i + 1 < bytes.size() ? alphabet[(group >> 6) & 63] : '=';
    out += i + 2 < bytes.size() ? alphabet[group & 63] : '=';
  }
  return out;
}

// Bits of a box from rows of '#' (on) and '.' (off).
std::vector<uint8_t> bits_of(const std::vector<std::string>& rows) {
  const std::size_t stride = (rows.at(0).size() + 7) / 8;
  std::vector<uint8_t> out(stride * rows.size(), 0);
  for (std::size_t y = 0; y < rows.size(); ++y) {
    for (std::size_t x = 0; x < rows[y].size(); ++x) {
      if (rows[y][x] == '#') out[y * stride + x / 8] |= static_cast<uint8_t>(0x80u >> (x % 8));
    }
  }
  return out;
}

Pixels pixels_of(const std::vector<ShapeRect>& rects) {
  Pixels out;
  for (const ShapeRect& r : rects) {
    for (uint32_t dy = 0; dy < r.height; ++dy) {
      for (uint32_t dx = 0; dx < r.width; ++dx) {
        // Rectangles never overlap: each pixel comes once.
        EXPECT_TRUE(out.insert({r.x + int32_t(dx), r.y + int32_t(dy)}).second) << r.x + dx << "," << r.y + dy;
      }
    }
  }
  return out;
}

Pixels on_pixels(const ShapeMask& mask) {
  Pixels out;
  for (uint32_t y = 0; y < mask.height(); ++y) {
    for (uint32_t x = 0; x < mask.width(); ++x) {
      if (mask.at(x, y)) out.insert({int32_t(x), int32_t(y)});
    }
  }
  return out;
}

TEST(Base64, DecodesPaddedTextAndRefusesAnythingElse) {
  const std::vector<std::pair<std::string, std::vector<uint8_t>>> good = {
      {"", {}},
      {"AA==", {0x00}},
      {"/w==", {0xff}},
      {"AAE=", {0x00, 0x01}},
      {"+/+/", {0xfb, 0xff, 0xbf}},
      {"gICAgA==", {0x80, 0x80, 0x80, 0x80}},
  };
  for (const auto& [text, bytes] : good) {
    auto decoded = commands::decode_base64(text);
    ASSERT_TRUE(decoded) << text;
    EXPECT_EQ(*decoded, bytes) << text;
  }
  for (const char* bad : {"A", "AA=", "AA=A", "=AAA", "A===", "AA==AAAA", "AA*=", "AA\n=", "-_8="}) {
    EXPECT_FALSE(commands::decode_base64(bad)) << bad;
  }
  std::mt19937 random(7);
  std::vector<uint8_t> bytes(1000);
  for (auto& b : bytes) b = static_cast<uint8_t>(random());
  EXPECT_EQ(commands::decode_base64(encode_base64(bytes)), bytes);
}

TEST(ShapeMask, ReplaceSetsTheBoxAndNothingElseAndTheRectanglesCoverExactlyThePixelsOn) {
  ShapeMask mask;
  mask.reset(13, 6);
  // A box 10 wide (two bytes a row, the second partly used) at (2, 1).
  const std::vector<std::string> rows = {
      "###.......",
      "###....###",
      "###....###",
      ".........#",
  };
  auto change = mask.replace({2, 1, 10, 4}, bits_of(rows));
  Pixels expected;
  for (int32_t y = 0; y < 4; ++y) {
    for (int32_t x = 0; x < 10; ++x) {
      if (rows[y][x] == '#') expected.insert({x + 2, y + 1});
    }
  }
  EXPECT_EQ(on_pixels(mask), expected);
  EXPECT_EQ(pixels_of(change.added), expected);
  EXPECT_TRUE(change.removed.empty());
  // A run repeated in the rows below grows one rectangle.
  EXPECT_EQ(mask.rects(),
            (std::vector<ShapeRect>{{2, 1, 3, 3}, {9, 2, 3, 2}, {11, 4, 1, 1}}));

  // Over the same place again: only what differs comes back.
  change = mask.replace({2, 1, 3, 2}, bits_of({"#.#", "..."}));
  EXPECT_EQ(pixels_of(change.added), Pixels{});
  EXPECT_EQ(pixels_of(change.removed), (Pixels{{3, 1}, {2, 2}, {3, 2}, {4, 2}}));
  EXPECT_EQ(pixels_of(mask.rects()), on_pixels(mask));

  // Empty bits: all off inside the box.
  change = mask.replace({0, 0, 13, 6}, {});
  EXPECT_TRUE(change.added.empty());
  EXPECT_EQ(pixels_of(change.removed).size(), expected.size() - 4);
  EXPECT_TRUE(mask.rects().empty());
}

TEST(ShapeMask, RandomPatchesAgreeWithAPlainGrid) {
  // Odd sizes so boxes straddle bytes and rows end inside a byte.
  constexpr uint32_t W = 37, H = 23;
  std::mt19937 random(20);
  ShapeMask mask;
  mask.reset(W, H);
  std::vector<std::vector<bool>> grid(H, std::vector<bool>(W, false));
  for (int round = 0; round < 300; ++round) {
    const uint32_t x = random() % W, y = random() % H;
    const uint32_t w = 1 + random() % (W - x), h = 1 + random() % (H - y);
    // Sparse, dense and empty boxes alike.
    const uint32_t density = random() % 4;
    std::vector<std::string> rows(h, std::string(w, '.'));
    for (auto& row : rows) {
      for (auto& c : row) c = density == 0 ? '.' : (random() % 4 < density ? '#' : '.');
    }
    Pixels came_on, went_off;
    for (uint32_t dy = 0; dy < h; ++dy) {
      for (uint32_t dx = 0; dx < w; ++dx) {
        const bool now = rows[dy][dx] == '#';
        const bool was = grid[y + dy][x + dx];
        if (now && !was) came_on.insert({int32_t(x + dx), int32_t(y + dy)});
        if (was && !now) went_off.insert({int32_t(x + dx), int32_t(y + dy)});
        grid[y + dy][x + dx] = now;
      }
    }
    auto change = mask.replace({int32_t(x), int32_t(y), w, h}, density == 0 ? std::vector<uint8_t>{} : bits_of(rows));
    ASSERT_EQ(pixels_of(change.added), came_on) << "round " << round;
    ASSERT_EQ(pixels_of(change.removed), went_off) << "round " << round;
    Pixels on;
    for (uint32_t gy = 0; gy < H; ++gy) {
      for (uint32_t gx = 0; gx < W; ++gx) {
        if (grid[gy][gx]) on.insert({int32_t(gx), int32_t(gy)});
      }
    }
    ASSERT_EQ(on_pixels(mask), on) << "round " << round;
    ASSERT_EQ(pixels_of(mask.rects()), on) << "round " << round;
  }
}

class OverlayShapeTest : public ::testing::Test {
 protected:
  OverlayShapeTest() {
    host.add("overlay");
    commands::register_overlay_shape_command(table, shape);
  }

  // The page's report: `rows` at (left, top) of a canvas W x H.
  Result<Json> report(uint32_t left, uint32_t top, const std::vector<std::string>& rows, uint32_t W = 16,
                      uint32_t H = 8) {
    return table.dispatch("set_overlay_shape", {{"canvasWidth", W},
                                                {"canvasHeight", H},
                                                {"left", left},
                                                {"top", top},
                                                {"width", rows.at(0).size()},
                                                {"height", rows.size()},
                                                {"bits", encode_base64(bits_of(rows))}});
  }
  FakeWindowHost::State& overlay() { return host.find("overlay")->state; }

  FakeWindowHost host;
  commands::OverlayShape shape{host};
  commands::CommandTable table;
};

TEST_F(OverlayShapeTest, WithoutACompositingManagerTheWindowShowsOnlyWhatIsDrawn) {
  ASSERT_TRUE(shape.set_compositing(false));
  EXPECT_EQ(host.log, Log{"overlay shape 0 rects"});
  EXPECT_EQ(overlay().shape, Pixels{});

  // The first report names the canvas: the whole shape is set.
  auto r = report(2, 1, {"##.", "###"});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, Json(nullptr));
  EXPECT_EQ(host.log.back(), "overlay shape 2 rects");
  EXPECT_EQ(overlay().shape, (Pixels{{2, 1}, {3, 1}, {2, 2}, {3, 2}, {4, 2}}));

  // Later ones change only what differs.
  ASSERT_TRUE(report(3, 2, {".#", "##"}));
  EXPECT_EQ(host.log.back(), "overlay shape_change +1 -1");
  EXPECT_EQ(overlay().shape, (Pixels{{2, 1}, {3, 1}, {2, 2}, {4, 2}, {3, 3}, {4, 3}}));
  EXPECT_EQ(*overlay().shape, pixels_of(shape.mask().rects()));

  // The same again changes nothing at all.
  const auto ops = host.log.size();
  ASSERT_TRUE(report(3, 2, {".#", "##"}));
  EXPECT_EQ(host.log.size(), ops);

  // Nothing drawn in the whole canvas: nothing seen.
  ASSERT_TRUE(table.dispatch("set_overlay_shape", {{"canvasWidth", 16}, {"canvasHeight", 8}, {"left", 0}, {"top", 0},
                                                   {"width", 16}, {"height", 8}, {"bits", ""}}));
  EXPECT_EQ(overlay().shape, Pixels{});
}

TEST_F(OverlayShapeTest, ACompositingManagerThatComesAndGoesSwitchesBetweenWholeAndDrawn) {
  // Reports while one runs change the mask only.
  ASSERT_TRUE(report(0, 0, {"#..#"}));
  ASSERT_TRUE(report(0, 5, {"##"}));
  EXPECT_TRUE(host.log.empty());

  ASSERT_TRUE(shape.set_compositing(false));
  EXPECT_EQ(overlay().shape, (Pixels{{0, 0}, {3, 0}, {0, 5}, {1, 5}}));
  ASSERT_TRUE(shape.set_compositing(true));
  EXPECT_EQ(host.log.back(), "overlay shape whole");
  EXPECT_FALSE(overlay().shape.has_value());
  ASSERT_TRUE(report(0, 5, {".."}));
  EXPECT_EQ(host.log.back(), "overlay shape whole");
  ASSERT_TRUE(shape.set_compositing(false));
  EXPECT_EQ(overlay().shape, (Pixels{{0, 0}, {3, 0}}));
}

TEST_F(OverlayShapeTest, ANewCanvasSizeStartsAFreshMaskSetWhole) {
  ASSERT_TRUE(shape.set_compositing(false));
  ASSERT_TRUE(report(0, 0, {"####"}));
  // The window was resized: the page reports its new canvas.
  ASSERT_TRUE(report(1, 1, {"#"}, 32, 16));
  EXPECT_EQ(host.log.back(), "overlay shape 1 rects");
  EXPECT_EQ(overlay().shape, (Pixels{{1, 1}}));
  EXPECT_EQ(shape.mask().width(), 32u);
}

TEST_F(OverlayShapeTest, AfterAFailedWindowOperationTheNextReportSetsTheShapeWhole) {
  ASSERT_TRUE(shape.set_compositing(false));
  ASSERT_TRUE(report(0, 0, {"#"}));
  host.failures["overlay shape_change"] = "가짜 원인";
  auto r = report(4, 4, {"#"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "표시 모양 설정 실패: 가짜 원인");
  host.failures.clear();
  ASSERT_TRUE(report(6, 6, {"#"}));
  EXPECT_EQ(host.log.back(), "overlay shape 3 rects");
  EXPECT_EQ(overlay().shape, (Pixels{{0, 0}, {4, 4}, {6, 6}}));
}

TEST_F(OverlayShapeTest, BadReportsAreRefusedAndChangeNothing) {
  ASSERT_TRUE(shape.set_compositing(false));
  ASSERT_TRUE(report(0, 0, {"##"}));
  const Pixels before = *overlay().shape;
  const auto ops = host.log.size();
  const std::string one_bit = encode_base64({0x80});
  struct Case {
    const char* what;
    uint32_t W, H, left, top, width, height;
    std::string bits;
    std::string error;
  };
  const std::string area = "표시 영역이 올바르지 않습니다.";
  const std::string data = "표시 모양 데이터가 올바르지 않습니다.";
  const std::vector<Case> cases = {
      {"canvas without width", 0, 8, 0, 0, 1, 1, one_bit, area},
      {"canvas too tall", 16, commands::kMaxShapeSide + 1, 0, 0, 1, 1, one_bit, area},
      {"empty box", 16, 8, 0, 0, 0, 1, "", area},
      {"box past the right edge", 16, 8, 15, 0, 2, 1, encode_base64({0xc0}), area},
      {"box below the canvas", 16, 8, 0, 8, 1, 1, one_bit, area},
      {"box wider than any canvas", 16, 8, 1, 0, 4294967295u, 1, one_bit, area},
      {"bits of another size", 16, 8, 0, 0, 9, 1, one_bit, data},
      {"bits not base64", 16, 8, 0, 0, 1, 1, "!!==", data},
      {"bits unpadded", 16, 8, 0, 0, 1, 1, "gA", data},
  };
  for (const Case& c : cases) {
    auto r = table.dispatch("set_overlay_shape", {{"canvasWidth", c.W}, {"canvasHeight", c.H}, {"left", c.left},
                                                  {"top", c.top}, {"width", c.width}, {"height", c.height},
                                                  {"bits", c.bits}});
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error(), c.error) << c.what;
  }
  auto missing = table.dispatch("set_overlay_shape", {{"canvasWidth", 16}, {"canvasHeight", 8}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), commands::argument_error("set_overlay_shape", "left", "값이 없습니다"));
  EXPECT_EQ(host.log.size(), ops);
  EXPECT_EQ(*overlay().shape, before);
  EXPECT_EQ(shape.mask().width(), 16u);
}

TEST_F(OverlayShapeTest, WithoutAnOverlayWindowTheReportSaysSo) {
  host.remove("overlay");
  EXPECT_EQ(shape.set_compositing(false).error(), "표시 창이 준비되지 않았습니다.");
  EXPECT_EQ(report(0, 0, {"#"}).error(), "표시 창이 준비되지 않았습니다.");
}

}  // namespace

namespace {

// Rectangles that lie inside a W x H canvas and hold every pixel of `mask`
// that is on; how many canvas pixels they hold.
std::size_t covers(const std::vector<ShapeRect>& rects, const ShapeMask& mask) {
  std::vector<bool> in(std::size_t{mask.width()} * mask.height(), false);
  for (const ShapeRect& r : rects) {
    EXPECT_GE(r.x, 0);
    EXPECT_GE(r.y, 0);
    EXPECT_LE(r.x + int64_t(r.width), int64_t(mask.width()));
    EXPECT_LE(r.y + int64_t(r.height), int64_t(mask.height()));
    for (uint32_t dy = 0; dy < r.height; ++dy) {
      for (uint32_t dx = 0; dx < r.width; ++dx) in[(r.y + dy) * std::size_t{mask.width()} + r.x + dx] = true;
    }
  }
  std::size_t missed = 0;
  for (uint32_t y = 0; y < mask.height(); ++y) {
    for (uint32_t x = 0; x < mask.width(); ++x) missed += mask.at(x, y) && !in[y * std::size_t{mask.width()} + x];
  }
  EXPECT_EQ(missed, 0u) << "drawn pixels outside the cover";
  return static_cast<std::size_t>(std::count(in.begin(), in.end(), true));
}

// Bits of a W x H box whose pixel (x, y) is on when `on(x, y)`.
template <class F>
std::vector<uint8_t> bits_where(uint32_t W, uint32_t H, F on) {
  const std::size_t stride = (W + 7) / 8;
  std::vector<uint8_t> out(stride * H, 0);
  for (uint32_t y = 0; y < H; ++y) {
    for (uint32_t x = 0; x < W; ++x) {
      if (on(x, y)) out[y * stride + x / 8] |= static_cast<uint8_t>(0x80u >> (x % 8));
    }
  }
  return out;
}

}  // namespace

TEST(ShapeMask, ACoverHoldsEveryPixelOnInAtMostTheLimitOfRectangles) {
  struct Case {
    const char* name;
    uint32_t W, H;
    std::function<bool(uint32_t, uint32_t)> on;
    bool exact;
    std::size_t at_most_pixels;  // of the canvas the cover may hold
  };
  std::mt19937 random(7);
  std::vector<bool> noise(1000 * 700);
  for (std::size_t i = 0; i < noise.size(); ++i) noise[i] = random() % 2;
  const std::vector<Case> cases = {
      {"empty", 300, 200, [](uint32_t, uint32_t) { return false; }, true, 0},
      {"a few strokes, exact", 300, 200, [](uint32_t x, uint32_t y) { return (x > 20 && x < 40) || y == 150; }, true,
       19 * 200 + 300},
      // Half the pixels at random: far more runs than the limit; 8-pixel
      // blocks of a small region.
      {"dense noise in a corner", 1000, 700, [&](uint32_t x, uint32_t y) { return x < 200 && y < 100 && noise[y * 1000 + x]; },
       false, 200 * 104},
      {"dense noise everywhere", 1000, 700, [&](uint32_t x, uint32_t y) { return noise[y * 1000 + x]; }, false,
       1000 * 700},
      // 64-pixel blocks in a checkerboard: too many even at the coarsest
      // block, so the bounding box.
      {"checkerboard of 64-pixel blocks", 4096, 2048,
       [](uint32_t x, uint32_t y) { return x >= 64 && ((x / 64) + (y / 64)) % 2 == 0 && (x % 64) == 5 && (y % 64) == 9; },
       false, (4096 - 64 - 5) * (2048 - 9 - 64 + 1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ShapeMask mask;
    mask.reset(c.W, c.H);
    mask.replace({0, 0, c.W, c.H}, bits_where(c.W, c.H, c.on));
    const ShapeMask::Cover cover = mask.cover(commands::kMaxShapeRects);
    EXPECT_LE(cover.rects.size(), commands::kMaxShapeRects);
    EXPECT_EQ(cover.exact, c.exact);
    const std::size_t held = covers(cover.rects, mask);
    EXPECT_LE(held, c.at_most_pixels);
    if (c.exact) {
      EXPECT_EQ(cover.rects, mask.rects());
    }
  }
}

TEST(ShapeMask, AChangeOverTheLimitSaysSoAndStillChangesTheWholeMask) {
  constexpr uint32_t W = 256, H = 64;
  ShapeMask mask;
  mask.reset(W, H);
  const auto stripes = bits_where(W, H, [](uint32_t x, uint32_t) { return x % 2 == 0; });
  const auto change = mask.replace({0, 0, W, H}, stripes, 100);
  EXPECT_TRUE(change.overflow);
  EXPECT_LE(change.added.size() + change.removed.size(), 100u);
  for (uint32_t y = 0; y < H; ++y) {
    for (uint32_t x = 0; x < W; ++x) ASSERT_EQ(mask.at(x, y), x % 2 == 0) << x << "," << y;
  }
  // Under the limit: the exact lists, as without one.
  const auto back = mask.replace({0, 0, W, H}, bits_where(W, H, [](uint32_t x, uint32_t) { return x % 2 == 0 && x < 8; }), 200);
  EXPECT_FALSE(back.overflow);
  EXPECT_TRUE(back.added.empty());
  EXPECT_EQ(back.removed.size(), (W / 2 - 4));
}

TEST_F(OverlayShapeTest, ADenseDrawingAndItsUndoStayWithinTheRectangleLimitAndShowEveryDrawnPixel) {
  constexpr uint32_t W = 480, H = 320;
  ASSERT_TRUE(shape.set_compositing(false));
  // Each window operation: how many rectangles it took.
  auto last_count = [&] {
    const std::string& op = host.log.back();
    unsigned a = 0, b = 0;
    if (std::sscanf(op.c_str(), "overlay shape_change +%u -%u", &a, &b) == 2) return std::size_t{a} + b;
    if (std::sscanf(op.c_str(), "overlay shape %u rects", &a) == 1) return std::size_t{a};
    ADD_FAILURE() << op;
    return std::size_t{0};
  };
  auto whole = [&](const std::vector<uint8_t>& bits) {
    return table.dispatch("set_overlay_shape", {{"canvasWidth", W}, {"canvasHeight", H}, {"left", 0}, {"top", 0},
                                                {"width", W}, {"height", H}, {"bits", encode_base64(bits)}});
  };
  auto shown_covers_drawn = [&] {
    ASSERT_TRUE(overlay().shape.has_value());
    for (uint32_t y = 0; y < H; ++y) {
      for (uint32_t x = 0; x < W; ++x) {
        if (shape.mask().at(x, y)) {
          ASSERT_TRUE(overlay().shape->contains({int32_t(x), int32_t(y)})) << x << "," << y;
        }
      }
    }
  };
  // Hatching strokes one pixel wide, a pixel apart: a run per stroke per row.
  auto hatched = [](uint32_t strokes) {
    return bits_where(W, H, [strokes](uint32_t x, uint32_t y) { return (x + y) % 4 < 1 && (x + y) / 4 < strokes; });
  };

  for (const uint32_t strokes : {150u, 100u, 40u}) {
    SCOPED_TRACE(strokes);
    ASSERT_TRUE(whole(hatched(strokes)));
    EXPECT_LE(last_count(), commands::kMaxShapeRects);
    EXPECT_GT(shape.mask().rects().size(), commands::kMaxShapeRects) << "the drawing is dense";
    shown_covers_drawn();
    EXPECT_LT(overlay().shape->size(), std::size_t{W} * H) << "not the whole window";
  }
  // Undone down to one short stroke: the shape is exact again.
  ASSERT_TRUE(whole(bits_where(W, H, [](uint32_t x, uint32_t y) { return y == 10 && x >= 5 && x < 50; })));
  EXPECT_EQ(host.log.back(), "overlay shape 1 rects");
  EXPECT_EQ(*overlay().shape, on_pixels(shape.mask()));
  // And a small stroke after it goes in one step again.
  ASSERT_TRUE(report(100, 100, {"##"}, W, H));
  EXPECT_EQ(host.log.back(), "overlay shape_change +1 -0");
  EXPECT_EQ(*overlay().shape, on_pixels(shape.mask()));
}
