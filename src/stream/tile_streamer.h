#pragma once
// Change detection over a 64 x 64 cell grid and JPEG tiles of the changed
// rectangles. One TileStreamer per stream thread; it sends nothing itself
// (the stream thread packs and sends what it encodes): it is the encoder's
// memory between images, the fingerprints of the last image's cells.
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "capture/damage.h"

namespace palomir::stream {

inline constexpr uint32_t kCellSize = 64;
inline constexpr uint32_t kMaxImageSide = 65535;
// Bounds per JPEG: pixels before a rectangle is cut by area, bytes before a
// rectangle is cut and re-encoded at the same quality.
inline constexpr uint64_t kMaxTilePixels = 512 * 512;
inline constexpr uint64_t kMaxTileBytes = 65536;

using Rect = capture::PixelRect;  // image pixels

struct Tile {
  Rect rect;
  std::vector<uint8_t> jpeg;
};

struct ScanResult {
  std::vector<Rect> rects;
  bool full_refresh = false;
};

class WorkerPool;

class TileStreamer {
 public:
  TileStreamer();
  // helpers: threads that share big scans and encodes with the caller
  // (the default uses the other cores); 0 keeps all work on the caller.
  explicit TileStreamer(unsigned helpers);
  ~TileStreamer();
  TileStreamer(TileStreamer&&) noexcept;
  TileStreamer& operator=(TileStreamer&&) noexcept;

  // Forget the last image: the next scan is a full refresh.
  void reset();

  // pixels: width*4*height bytes BGRX, 1..65535 each side (caller checks).
  // Returns the changed rectangles in the order they end, top to bottom.
  // A side outside 1..65535 gives an empty result and leaves the state as
  // it was; rows beyond a short buffer are left out of the fingerprints.
  ScanResult scan(std::span<const uint8_t> pixels, uint32_t width, uint32_t height);
  // The same scan when the caller knows that no pixel outside `changed`
  // differs from the last scanned image: only the cells those rectangles
  // touch are fingerprinted, and the result is the one a full scan gives.
  // A full refresh (size change, after reset) looks at every cell anyway.
  ScanResult scan(std::span<const uint8_t> pixels, uint32_t width, uint32_t height, std::span<const Rect> changed);

  // Reusable buffer of the encoder on the calling thread.
  std::vector<uint8_t>& scratch() { return scratch_; }

  // Fingerprints of the last scanned image, by cell index.
  std::span<const uint64_t> hashes() const { return hashes_; }
  uint32_t width() const { return width_; }
  uint32_t height() const { return height_; }

 private:
  friend void encode_rects(std::span<const uint8_t>, uint32_t, std::span<const Rect>, int,
                           TileStreamer&, std::vector<Tile>&);
  WorkerPool* pool();
  ScanResult scan_cells(std::span<const uint8_t> pixels, uint32_t width, uint32_t height,
                        std::span<const Rect> changed, bool limited);
  // touched: per cell, whether to look at it; null: every cell.
  size_t hash_grid_rows(std::span<const uint8_t> pixels, uint32_t row_begin, uint32_t row_end,
                        bool full_refresh, const uint8_t* touched);
  void join_changed(ScanResult& result);

  std::vector<uint64_t> hashes_;
  std::vector<uint8_t> scratch_;
  uint32_t width_ = 0;
  uint32_t height_ = 0;
  unsigned helpers_ = 0;

  // Reused between scans so that an unchanged frame allocates nothing.
  std::vector<uint8_t> changed_;
  std::vector<uint8_t> touched_;
  struct Open {
    uint32_t c0, c1, start_row;
  };
  std::vector<Open> open_, next_open_;
  // Reused by encode_rects.
  std::vector<Rect> units_;
  std::vector<std::vector<Tile>> unit_tiles_;
  std::vector<std::vector<uint8_t>> worker_scratch_;
  std::unique_ptr<WorkerPool> pool_;
};

// Appends the tiles that cover rect: cut by area above kMaxTilePixels, and
// cut again (same quality) while a JPEG exceeds kMaxTileBytes. A rectangle
// that fails to encode contributes nothing.
void encode_bounded(std::span<const uint8_t> image, uint32_t stride, const Rect& rect, int quality,
                    std::vector<uint8_t>& scratch, std::vector<Tile>& out);

// Cuts rect along its longer side into at most `parts` bands of at least 32
// pixels; fewer than two possible bands gives rect alone.
std::vector<Rect> split_bands(const Rect& rect, uint64_t parts);

// Baseline JPEG (4:4:4, standard tables, no restart markers) of rect.
// Replaces jpeg and returns true, or returns false when the rectangle is
// empty, does not lie inside the image rows, quality is outside 1..100, or
// the encoder fails.
// scratch is the encoder's reusable output buffer.
bool encode_rect(std::span<const uint8_t> image, uint32_t stride, const Rect& rect, int quality,
                 std::vector<uint8_t>& scratch, std::vector<uint8_t>& jpeg);

// Same tiles, byte for byte and in order, as encode_bounded for each rect in
// turn, with the independent pieces spread over the streamer's worker pool.
void encode_rects(std::span<const uint8_t> image, uint32_t stride, std::span<const Rect> rects,
                  int quality, TileStreamer& streamer, std::vector<Tile>& out);

}  // namespace palomir::stream
