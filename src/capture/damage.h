#pragma once
// Where an image changed since an earlier one: rectangles in image pixels,
// or "everything" when nobody can tell. Kept small: past kMaxDamageRects
// the rectangles give way to their bounding box.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace palomir::capture {

struct PixelRect {
  uint32_t x = 0, y = 0, w = 0, h = 0;
  bool operator==(const PixelRect&) const = default;
};

inline constexpr size_t kMaxDamageRects = 16;

inline uint64_t area(const PixelRect& r) { return uint64_t{r.w} * r.h; }

// The smallest rectangle holding both.
inline PixelRect bounding_box(const PixelRect& a, const PixelRect& b) {
  const uint64_t x0 = std::min(a.x, b.x), y0 = std::min(a.y, b.y);
  const uint64_t x1 = std::max(uint64_t{a.x} + a.w, uint64_t{b.x} + b.w);
  const uint64_t y1 = std::max(uint64_t{a.y} + a.h, uint64_t{b.y} + b.h);
  return {uint32_t(x0), uint32_t(y0), uint32_t(x1 - x0), uint32_t(y1 - y0)};
}

// Pixels that lie in both.
inline uint64_t overlap_area(const PixelRect& a, const PixelRect& b) {
  const uint64_t x0 = std::max(a.x, b.x), y0 = std::max(a.y, b.y);
  const uint64_t x1 = std::min(uint64_t{a.x} + a.w, uint64_t{b.x} + b.w);
  const uint64_t y1 = std::min(uint64_t{a.y} + a.h, uint64_t{b.y} + b.h);
  return x1 > x0 && y1 > y0 ? (x1 - x0) * (y1 - y0) : 0;
}

class Damage {
 public:
  static Damage everything() {
    Damage d;
    d.whole_ = true;
    return d;
  }

  bool whole() const { return whole_; }
  bool empty() const { return !whole_ && rects_.empty(); }
  // Meaningless when whole().
  std::span<const PixelRect> rects() const { return rects_; }

  void set_whole() {
    whole_ = true;
    rects_.clear();
  }
  void clear() {
    whole_ = false;
    rects_.clear();
  }
  void add(const PixelRect& r) {
    if (whole_ || r.w == 0 || r.h == 0) return;
    for (const PixelRect& have : rects_) {
      if (contains(have, r)) return;
    }
    std::erase_if(rects_, [&](const PixelRect& have) { return contains(r, have); });
    rects_.push_back(r);
    if (rects_.size() > kMaxDamageRects) rects_ = {bounds()};
  }
  void add(const Damage& other) {
    if (other.whole_) {
      set_whole();
      return;
    }
    for (const PixelRect& r : other.rects_) add(r);
  }
  // The smallest rectangle holding every rectangle (nothing when empty).
  PixelRect bounds() const {
    if (rects_.empty()) return {};
    PixelRect box = rects_.front();
    for (const PixelRect& r : rects_) box = bounding_box(box, r);
    return box;
  }

 private:
  static bool contains(const PixelRect& a, const PixelRect& b) {
    return b.x >= a.x && b.y >= a.y && uint64_t{b.x} + b.w <= uint64_t{a.x} + a.w &&
           uint64_t{b.y} + b.h <= uint64_t{a.y} + a.h;
  }

  std::vector<PixelRect> rects_;
  bool whole_ = false;
};

// Extra pixels a read may take along to save another read: a read of the
// server is a round trip, which costs more than copying 64 KiB.
inline constexpr uint64_t kReadMergeSpare = 64 * 64 * 4;

// Rectangles to read so that every pixel of `rects` is read, in fewer reads:
// two reads become their bounding box while that box holds at most `spare`
// pixels that neither of them covers.
inline std::vector<PixelRect> merge_reads(std::span<const PixelRect> rects, uint64_t spare = kReadMergeSpare) {
  std::vector<PixelRect> reads;
  for (const PixelRect& r : rects)
    if (r.w != 0 && r.h != 0) reads.push_back(r);
  // Cheapest merge first; a handful of rectangles, so the plain search does.
  for (;;) {
    size_t best_i = 0, best_j = 0;
    uint64_t best = UINT64_MAX;
    for (size_t i = 0; i < reads.size(); ++i) {
      for (size_t j = i + 1; j < reads.size(); ++j) {
        const uint64_t covered = area(reads[i]) + area(reads[j]) - overlap_area(reads[i], reads[j]);
        const uint64_t extra = area(bounding_box(reads[i], reads[j])) - covered;
        if (extra < best) {
          best = extra;
          best_i = i;
          best_j = j;
        }
      }
    }
    if (best > spare) return reads;
    reads[best_i] = bounding_box(reads[best_i], reads[best_j]);
    reads.erase(reads.begin() + static_cast<std::ptrdiff_t>(best_j));
  }
}

// Part of `r` inside a width x height image (empty when none).
inline PixelRect clip(const PixelRect& r, uint32_t width, uint32_t height) {
  if (r.x >= width || r.y >= height) return {};
  return {r.x, r.y, std::min(r.w, width - r.x), std::min(r.h, height - r.y)};
}

}  // namespace palomir::capture
