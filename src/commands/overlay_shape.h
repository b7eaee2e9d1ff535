#pragma once
// What of the overlay window is seen. Under a compositing manager the
// window's alpha does the work and the whole window stays visible. Without
// one the X server ignores alpha (transparent pixels show black), so the
// window is cut down to the pixels the overlay page has drawn. The page
// reports those as bitmaps of the boxes its repaints changed; the whole
// bitmap is kept here, so a compositing manager that starts or stops during
// a session needs nothing from the page.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "commands/shape_rect.h"
#include "commands/window_host.h"

namespace palomir::commands {

// Largest canvas side taken, in device pixels: an 8K monitor fits, and X
// shape rectangles have 16-bit coordinates.
inline constexpr uint32_t kMaxShapeSide = 8192;

// Most rectangles one report hands to the window system. A dense drawing
// is hundreds of thousands of runs; past this the shape is coarsened
// (see ShapeMask::cover), never left short of a drawn pixel.
inline constexpr std::size_t kMaxShapeRects = 512;
// The coarsest block cover tried before the drawing's bounding box.
inline constexpr uint32_t kMaxCoverBlock = 64;

// Bytes of a box's bits: rows top to bottom, each ceil(width / 8) bytes, the
// most significant bit of a byte the leftmost pixel.
std::size_t mask_bytes(uint32_t width, uint32_t height);

// Standard base64 with padding; nullopt for anything else.
std::optional<std::vector<uint8_t>> decode_base64(std::string_view text);

class ShapeMask {
 public:
  uint32_t width() const { return width_; }
  uint32_t height() const { return height_; }
  bool at(uint32_t x, uint32_t y) const;
  // All pixels off, at this size.
  void reset(uint32_t width, uint32_t height);

  struct Change {
    std::vector<ShapeRect> added;    // pixels that came on
    std::vector<ShapeRect> removed;  // pixels that went off
    // More than `limit` rectangles together: the lists are cut short (the
    // mask itself is changed all the same).
    bool overflow = false;
  };
  // Inside `box`, which lies within the mask, the pixels become `bits`
  // (mask_bytes(box) of them; empty: all off).
  Change replace(const ShapeRect& box, std::span<const uint8_t> bits, std::size_t limit = std::numeric_limits<std::size_t>::max());

  // The pixels that are on: the runs of each row, a run repeated exactly in
  // the rows below growing one rectangle.
  std::vector<ShapeRect> rects() const;
  // The same, or nullopt as soon as there would be more than `limit`.
  std::optional<std::vector<ShapeRect>> rects(std::size_t limit) const;

  struct Cover {
    std::vector<ShapeRect> rects;
    bool exact = true;  // exactly the pixels on; otherwise more
  };
  // At most `limit` rectangles (limit >= 1) holding every pixel that is on:
  // the exact runs if they are few enough, else blocks of 8, 16 … up to
  // kMaxCoverBlock pixels, any of whose pixels is on, else the bounding box.
  Cover cover(std::size_t limit) const;

 private:
  bool bit(uint32_t x, uint32_t y) const;
  void set(uint32_t x, uint32_t y, bool on);
  uint32_t width_ = 0;
  uint32_t height_ = 0;
  std::size_t stride_ = 0;
  std::vector<uint8_t> bits_;
};

// One report of the overlay page: inside the box (left, top, width, height)
// of a canvas canvas_width × canvas_height device pixels, these pixels are
// drawn. `bits` is base64 of mask_bytes(width, height) bytes, or "" when
// nothing in the box is.
struct ShapePatch {
  uint32_t canvas_width = 0;
  uint32_t canvas_height = 0;
  uint32_t left = 0;
  uint32_t top = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  std::string bits;
};

class OverlayShape {
 public:
  explicit OverlayShape(WindowHost& windows) : windows_(windows) {}

  // With a compositing manager the overlay window is seen whole; without,
  // only where something is drawn.
  Result<void> set_compositing(bool on);
  bool compositing() const { return compositing_; }

  // A report from the page. A canvas of another size starts a new, empty
  // mask.
  Result<void> patch(const ShapePatch& patch);

  const ShapeMask& mask() const { return mask_; }

 private:
  Result<void> apply_whole(Window& window);

  WindowHost& windows_;
  ShapeMask mask_;
  // Until told otherwise: the window as the toolkit made it, seen whole.
  bool compositing_ = true;
  // The window's shape is the one last set here; false after a failed
  // window operation, so the next change sets it whole.
  bool in_step_ = true;
  // The window's shape is a coarse cover: each change sets it whole again,
  // so that it shrinks back to the drawing once that is simple again.
  bool coarse_ = false;
};

}  // namespace palomir::commands
