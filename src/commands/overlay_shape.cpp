#include "commands/overlay_shape.h"

#include <algorithm>
#include <array>
#include <bit>
#include <limits>
#include <utility>

namespace palomir::commands {
namespace {

// Turns runs of pixels, row by row, into rectangles: a run that repeats
// exactly in the next row grows the rectangle it came from. Builders that
// share a budget stop at its end (full() from then on).
class RectBuilder {
 public:
  explicit RectBuilder(std::size_t* budget = nullptr) : budget_(budget) {}
  void begin_row(int32_t y) {
    if (y != row_ + 1) above_.clear();
    row_ = y;
    next_ = 0;
    here_.clear();
  }
  void run(int32_t x0, int32_t x1) {
    if (over_) return;
    while (next_ < above_.size() && above_[next_].x0 < x0) ++next_;
    if (next_ < above_.size() && above_[next_].x0 == x0 && above_[next_].x1 == x1) {
      const std::size_t index = above_[next_].index;
      rects_[index].height += 1;
      here_.push_back({x0, x1, index});
      ++next_;
      return;
    }
    if (budget_ != nullptr) {
      if (*budget_ == 0) {
        over_ = true;
        return;
      }
      --*budget_;
    }
    rects_.push_back({x0, row_, static_cast<uint32_t>(x1 - x0), 1});
    here_.push_back({x0, x1, rects_.size() - 1});
  }
  bool over() const { return over_; }
  void end_row() { std::swap(above_, here_); }
  std::vector<ShapeRect> finish() { return std::move(rects_); }

 private:
  struct Run {
    int32_t x0;
    int32_t x1;
    std::size_t index;
  };
  std::size_t* budget_;
  bool over_ = false;
  std::vector<ShapeRect> rects_;
  std::vector<Run> above_;
  std::vector<Run> here_;
  std::size_t next_ = 0;
  int32_t row_ = -2;
};

// Follows one row pixel by pixel and hands each finished run to a builder.
class RunTracker {
 public:
  explicit RunTracker(RectBuilder& out) : out_(out) {}
  void pixel(int32_t x, bool on) {
    if (on && start_ < 0) start_ = x;
    if (!on && start_ >= 0) {
      out_.run(start_, x);
      start_ = -1;
    }
  }
  void end(int32_t x) {
    if (start_ >= 0) out_.run(start_, x);
    start_ = -1;
  }

 private:
  RectBuilder& out_;
  int32_t start_ = -1;
};

constexpr std::array<int8_t, 256> base64_values() {
  std::array<int8_t, 256> v{};
  for (auto& e : v) e = -1;
  const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (int i = 0; i < 64; ++i) v[static_cast<unsigned char>(alphabet[i])] = static_cast<int8_t>(i);
  return v;
}

}  // namespace

std::size_t mask_bytes(uint32_t width, uint32_t height) {
  return (static_cast<std::size_t>(width) + 7) / 8 * height;
}

std::optional<std::vector<uint8_t>> decode_base64(std::string_view text) {
  static constexpr auto kValues = base64_values();
  if (text.size() % 4 != 0) return std::nullopt;
  std::vector<uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int pad = 0;
    uint32_t group = 0;
    for (std::size_t j = 0; j < 4; ++j) {
      const char c = text[i + j];
      int value = 0;
      if (c == '=') {
        // Only at the very end, and only as the last one or two characters.
        if (!last || j < 2) return std::nullopt;
        ++pad;
      } else {
        if (pad > 0) return std::nullopt;
        value = kValues[static_cast<unsigned char>(c)];
        if (value < 0) return std::nullopt;
      }
      group = (group << 6) | static_cast<uint32_t>(value);
    }
    out.push_back(static_cast<uint8_t>(group >> 16));
    if (pad < 2) out.push_back(static_cast<uint8_t>(group >> 8));
    if (pad < 1) out.push_back(static_cast<uint8_t>(group));
  }
  return out;
}

bool ShapeMask::bit(uint32_t x, uint32_t y) const {
  return (bits_[y * stride_ + x / 8] >> (7 - x % 8)) & 1;
}

void ShapeMask::set(uint32_t x, uint32_t y, bool on) {
  uint8_t& byte = bits_[y * stride_ + x / 8];
  const auto mask = static_cast<uint8_t>(0x80u >> (x % 8));
  byte = on ? static_cast<uint8_t>(byte | mask) : static_cast<uint8_t>(byte & ~mask);
}

bool ShapeMask::at(uint32_t x, uint32_t y) const { return x < width_ && y < height_ && bit(x, y); }

void ShapeMask::reset(uint32_t width, uint32_t height) {
  width_ = width;
  height_ = height;
  stride_ = (static_cast<std::size_t>(width) + 7) / 8;
  bits_.assign(stride_ * height, 0);
}

ShapeMask::Change ShapeMask::replace(const ShapeRect& box, std::span<const uint8_t> bits, std::size_t limit) {
  std::size_t budget = limit;
  RectBuilder added(&budget);
  RectBuilder removed(&budget);
  const std::size_t box_stride = (static_cast<std::size_t>(box.width) + 7) / 8;
  // A box on a byte boundary is compared a byte at a time: a report of the
  // whole canvas mostly repeats what is there.
  const bool aligned = box.x % 8 == 0;
  for (uint32_t row = 0; row < box.height; ++row) {
    const auto y = static_cast<uint32_t>(box.y) + row;
    added.begin_row(static_cast<int32_t>(y));
    removed.begin_row(static_cast<int32_t>(y));
    RunTracker on_runs(added);
    RunTracker off_runs(removed);
    const uint8_t* source = bits.empty() ? nullptr : bits.data() + row * box_stride;
    uint32_t col = 0;
    while (col < box.width) {
      const auto x = static_cast<uint32_t>(box.x) + col;
      if (aligned && col % 8 == 0 && col + 8 <= box.width) {
        uint8_t& mine = bits_[y * stride_ + x / 8];
        const uint8_t now = source != nullptr ? source[col / 8] : 0;
        if (now == mine) {
          on_runs.pixel(static_cast<int32_t>(x), false);
          off_runs.pixel(static_cast<int32_t>(x), false);
          col += 8;
          continue;
        }
        const uint8_t was = mine;
        mine = now;
        for (int b = 0; b < 8; ++b) {
          const bool n = (now >> (7 - b)) & 1;
          const bool w = (was >> (7 - b)) & 1;
          on_runs.pixel(static_cast<int32_t>(x) + b, n && !w);
          off_runs.pixel(static_cast<int32_t>(x) + b, w && !n);
        }
        col += 8;
        continue;
      }
      const bool now = source != nullptr && ((source[col / 8] >> (7 - col % 8)) & 1);
      const bool was = bit(x, y);
      if (now != was) set(x, y, now);
      on_runs.pixel(static_cast<int32_t>(x), now && !was);
      off_runs.pixel(static_cast<int32_t>(x), was && !now);
      ++col;
    }
    const auto end = box.x + static_cast<int32_t>(box.width);
    on_runs.end(end);
    off_runs.end(end);
    added.end_row();
    removed.end_row();
  }
  const bool overflow = added.over() || removed.over();
  return {added.finish(), removed.finish(), overflow};
}

std::vector<ShapeRect> ShapeMask::rects() const { return *rects(std::numeric_limits<std::size_t>::max()); }

std::optional<std::vector<ShapeRect>> ShapeMask::rects(std::size_t limit) const {
  std::size_t budget = limit;
  RectBuilder out(&budget);
  for (uint32_t y = 0; y < height_; ++y) {
    out.begin_row(static_cast<int32_t>(y));
    RunTracker runs(out);
    const uint8_t* row = bits_.data() + y * stride_;
    for (std::size_t i = 0; i < stride_; ++i) {
      const auto x0 = static_cast<int32_t>(i * 8);
      // Whole bytes off or on (the common case) without looking at each bit.
      if (row[i] == 0x00) {
        runs.pixel(x0, false);
        continue;
      }
      if (row[i] == 0xff && x0 + 8 <= static_cast<int32_t>(width_)) {
        runs.pixel(x0, true);
        continue;
      }
      for (int b = 0; b < 8 && x0 + b < static_cast<int32_t>(width_); ++b) runs.pixel(x0 + b, (row[i] >> (7 - b)) & 1);
    }
    runs.end(static_cast<int32_t>(width_));
    out.end_row();
    // Stops at the first row past the limit: a dense drawing costs no more
    // than the rectangles it may have.
    if (out.over()) return std::nullopt;
  }
  return out.finish();
}

ShapeMask::Cover ShapeMask::cover(std::size_t limit) const {
  if (auto exact = rects(limit)) return {std::move(*exact), true};
  // Blocks of 8 × 8 pixels: a byte of eight rows each.
  uint32_t gw = static_cast<uint32_t>(stride_);
  uint32_t gh = (height_ + 7) / 8;
  std::vector<uint8_t> grid(static_cast<std::size_t>(gw) * gh, 0);
  for (uint32_t y = 0; y < height_; ++y) {
    const uint8_t* row = bits_.data() + y * stride_;
    uint8_t* cells = grid.data() + static_cast<std::size_t>(y / 8) * gw;
    for (uint32_t i = 0; i < gw; ++i) cells[i] |= row[i];
  }
  for (auto& cell : grid) cell = cell != 0;
  for (uint32_t block = 8; block <= kMaxCoverBlock; block *= 2) {
    std::size_t budget = limit;
    RectBuilder out(&budget);
    for (uint32_t cy = 0; cy < gh && !out.over(); ++cy) {
      out.begin_row(static_cast<int32_t>(cy));
      RunTracker runs(out);
      for (uint32_t cx = 0; cx < gw; ++cx) runs.pixel(static_cast<int32_t>(cx), grid[cy * gw + cx] != 0);
      runs.end(static_cast<int32_t>(gw));
      out.end_row();
    }
    if (!out.over()) {
      std::vector<ShapeRect> rects = out.finish();
      // Cells to pixels, cut at the mask's edge.
      for (ShapeRect& r : rects) {
        const auto x = static_cast<uint32_t>(r.x) * block;
        const auto y = static_cast<uint32_t>(r.y) * block;
        r = {static_cast<int32_t>(x), static_cast<int32_t>(y), std::min(r.width * block, width_ - x),
             std::min(r.height * block, height_ - y)};
      }
      return {std::move(rects), false};
    }
    // Twice the block: a cell is on when any of its four is.
    const uint32_t nw = (gw + 1) / 2;
    const uint32_t nh = (gh + 1) / 2;
    std::vector<uint8_t> next(static_cast<std::size_t>(nw) * nh, 0);
    for (uint32_t cy = 0; cy < gh; ++cy) {
      for (uint32_t cx = 0; cx < gw; ++cx) next[(cy / 2) * nw + cx / 2] |= grid[cy * gw + cx];
    }
    grid = std::move(next);
    gw = nw;
    gh = nh;
  }
  // The drawing's bounding box.
  uint32_t x0 = width_, y0 = height_, x1 = 0, y1 = 0;
  for (uint32_t y = 0; y < height_; ++y) {
    const uint8_t* row = bits_.data() + y * stride_;
    const uint8_t* end = row + stride_;
    const uint8_t* first = std::find_if(row, end, [](uint8_t b) { return b != 0; });
    if (first == end) continue;
    const uint8_t* last = end - 1;
    while (*last == 0) --last;
    x0 = std::min(x0, static_cast<uint32_t>(first - row) * 8 + static_cast<uint32_t>(std::countl_zero(*first)));
    x1 = std::max(x1, static_cast<uint32_t>(last - row) * 8 + 8 - static_cast<uint32_t>(std::countr_zero(*last)));
    y0 = std::min(y0, y);
    y1 = y + 1;
  }
  if (x1 <= x0) return {{}, true};
  return {{{static_cast<int32_t>(x0), static_cast<int32_t>(y0), x1 - x0, y1 - y0}}, false};
}

Result<void> OverlayShape::set_compositing(bool on) {
  compositing_ = on;
  Window* window = windows_.window(kOverlayWindow);
  if (window == nullptr) return fail("표시 창이 준비되지 않았습니다.");
  return apply_whole(*window);
}

Result<void> OverlayShape::apply_whole(Window& window) {
  Result<void> done;
  if (compositing_) {
    done = window.set_shape(std::nullopt);
  } else {
    ShapeMask::Cover cover = mask_.cover(kMaxShapeRects);
    coarse_ = !cover.exact;
    done = window.set_shape(std::move(cover.rects));
  }
  in_step_ = static_cast<bool>(done);
  if (!done) return fail("표시 모양 설정 실패: " + done.error());
  return {};
}

Result<void> OverlayShape::patch(const ShapePatch& p) {
  const bool canvas_ok = p.canvas_width >= 1 && p.canvas_width <= kMaxShapeSide && p.canvas_height >= 1 &&
                         p.canvas_height <= kMaxShapeSide;
  // Written so that no sum can wrap: each side is at most kMaxShapeSide.
  const bool box_ok = canvas_ok && p.width >= 1 && p.height >= 1 && p.left < p.canvas_width &&
                      p.width <= p.canvas_width - p.left && p.top < p.canvas_height &&
                      p.height <= p.canvas_height - p.top;
  if (!box_ok) return fail("표시 영역이 올바르지 않습니다.");
  const std::size_t expected = mask_bytes(p.width, p.height);
  // Checked before decoding, so an oversized text costs nothing.
  if (!p.bits.empty() && p.bits.size() != (expected + 2) / 3 * 4) return fail("표시 모양 데이터가 올바르지 않습니다.");
  std::vector<uint8_t> bits;
  if (!p.bits.empty()) {
    auto decoded = decode_base64(p.bits);
    if (!decoded || decoded->size() != expected) return fail("표시 모양 데이터가 올바르지 않습니다.");
    bits = std::move(*decoded);
  }

  if (mask_.width() != p.canvas_width || mask_.height() != p.canvas_height) {
    mask_.reset(p.canvas_width, p.canvas_height);
    in_step_ = false;
  }
  const ShapeRect box{static_cast<int32_t>(p.left), static_cast<int32_t>(p.top), p.width, p.height};
  const ShapeMask::Change change = mask_.replace(box, bits, kMaxShapeRects);
  if (compositing_) return {};

  Window* window = windows_.window(kOverlayWindow);
  if (window == nullptr) return fail("표시 창이 준비되지 않았습니다.");
  // Too many rectangles for one step, or a coarse shape to bring back to
  // the drawing: set whole, at most kMaxShapeRects rectangles.
  if (!in_step_ || coarse_ || change.overflow) return apply_whole(*window);
  if (change.added.empty() && change.removed.empty()) return {};
  if (auto r = window->change_shape(change.added, change.removed); !r) {
    in_step_ = false;
    return fail("표시 모양 설정 실패: " + r.error());
  }
  return {};
}

}  // namespace palomir::commands
