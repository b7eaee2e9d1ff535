#include "stream/tile_streamer.h"

#include <turbojpeg.h>

#include <algorithm>
#include <atomic>
#include <climits>

#include "stream/fingerprint.h"
#include "stream/worker_pool.h"

namespace palomir::stream {
namespace {

using detail::fold_bytes;
using detail::kFnvBasis;

constexpr uint32_t kCellBytes = kCellSize * 4;
constexpr uint32_t kMaxGridCols = (kMaxImageSide + kCellSize - 1) / kCellSize;
// Below this many pixels waking a helper costs more than it saves.
constexpr uint64_t kParallelScanPixels = 1u << 19;

struct TjDeleter {
  void operator()(void* handle) const {
    if (handle) tjDestroy(handle);
  }
};
using TjHandle = std::unique_ptr<void, TjDeleter>;

// TurboJPEG handles are not thread-safe; each encoding thread keeps one.
tjhandle thread_compressor() {
  thread_local TjHandle handle;
  if (!handle) handle.reset(tjInitCompress());
  return handle.get();
}

// Calls visit(unit) for each piece of `rect` left after cutting it into
// bands until no piece is above the tile area (or it cannot be cut).
template <typename Visit>
void for_each_area_unit(const Rect& rect, Visit&& visit) {
  const uint64_t area = uint64_t(rect.w) * rect.h;
  if (area > kMaxTilePixels) {
    auto bands = split_bands(rect, (area + kMaxTilePixels - 1) / kMaxTilePixels);
    if (bands.size() >= 2) {
      for (const auto& band : bands) for_each_area_unit(band, visit);
      return;
    }
  }
  visit(rect);
}

}  // namespace

TileStreamer::TileStreamer() : TileStreamer(WorkerPool::default_helpers()) {}
TileStreamer::TileStreamer(unsigned helpers) : helpers_(helpers) {}
TileStreamer::~TileStreamer() = default;
TileStreamer::TileStreamer(TileStreamer&&) noexcept = default;
TileStreamer& TileStreamer::operator=(TileStreamer&&) noexcept = default;

void TileStreamer::reset() {
  hashes_.clear();
  width_ = 0;
  height_ = 0;
}

WorkerPool* TileStreamer::pool() {
  if (!pool_) pool_ = std::make_unique<WorkerPool>(helpers_);
  return pool_.get();
}

size_t TileStreamer::hash_grid_rows(std::span<const uint8_t> pixels, uint32_t row_begin,
                                    uint32_t row_end, bool full_refresh, const uint8_t* touched) {
  const uint32_t W = width_, H = height_;
  const uint64_t stride = uint64_t(W) * 4;
  const uint32_t cols = (W + kCellSize - 1) / kCellSize;
  const uint32_t full_cols = W / kCellSize;
  const uint32_t tail_width = W % kCellSize;
  const uint8_t* base = pixels.data();
  const uint64_t size = pixels.size();
  uint64_t h[kMaxGridCols];
  // Runs of cells to look at in the current grid row: [begin, end).
  struct Run {
    uint32_t begin, end;
  };
  Run runs[kMaxGridCols / 2 + 1];
  size_t changed = 0;
  const auto fold = detail::best_fold_kernel().fold_cells;

  for (uint32_t r = row_begin; r < row_end; ++r) {
    const size_t first = size_t(r) * cols;
    size_t run_count = 0;
    if (touched == nullptr) {
      runs[run_count++] = {0, cols};
    } else {
      for (uint32_t c = 0; c < cols;) {
        if (!touched[first + c]) {
          changed_[first + c] = 0;
          ++c;
          continue;
        }
        const uint32_t c0 = c;
        while (c < cols && touched[first + c]) ++c;
        runs[run_count++] = {c0, c};
      }
      if (run_count == 0) continue;
    }
    for (size_t k = 0; k < run_count; ++k) std::fill(h + runs[k].begin, h + runs[k].end, kFnvBasis);
    const uint32_t y0 = r * kCellSize;
    const uint32_t cell_h = std::min(H - y0, kCellSize);
    for (uint32_t j = 0; j < cell_h; ++j) {
      const uint64_t row_off = uint64_t(y0 + j) * stride;
      if (row_off + stride <= size) {
        const uint8_t* row = base + row_off;
        for (size_t k = 0; k < run_count; ++k) {
          const uint32_t c0 = runs[k].begin, c1 = std::min(runs[k].end, full_cols);
          if (c1 > c0) fold(row + c0 * kCellBytes, h + c0, c1 - c0);
          if (tail_width && runs[k].end == cols) {
            h[full_cols] = fold_bytes(h[full_cols], row + full_cols * kCellBytes, tail_width * 4);
          }
        }
      } else {
        // A short buffer: rows that do not fit are left out, cell by cell.
        for (size_t k = 0; k < run_count; ++k) {
          for (uint32_t c = runs[k].begin; c < runs[k].end; ++c) {
            uint64_t start = row_off + uint64_t(c) * kCellBytes;
            uint64_t len = uint64_t(std::min(W - c * kCellSize, kCellSize)) * 4;
            if (start + len <= size) h[c] = fold_bytes(h[c], base + start, len);
          }
        }
      }
    }
    for (size_t k = 0; k < run_count; ++k) {
      for (uint32_t c = runs[k].begin; c < runs[k].end; ++c) {
        const size_t idx = first + c;
        const bool diff = full_refresh || h[c] != hashes_[idx];
        changed_[idx] = diff;
        if (diff) {
          hashes_[idx] = h[c];
          ++changed;
        }
      }
    }
  }
  return changed;
}

ScanResult TileStreamer::scan(std::span<const uint8_t> pixels, uint32_t width, uint32_t height) {
  return scan_cells(pixels, width, height, {}, false);
}

ScanResult TileStreamer::scan(std::span<const uint8_t> pixels, uint32_t width, uint32_t height,
                              std::span<const Rect> changed) {
  return scan_cells(pixels, width, height, changed, true);
}

ScanResult TileStreamer::scan_cells(std::span<const uint8_t> pixels, uint32_t width, uint32_t height,
                                    std::span<const Rect> changed_rects, bool limited) {
  // The stream loop never passes such sizes; refuse them rather than
  // overrun the per-row fingerprint buffer.
  if (width == 0 || height == 0 || width > kMaxImageSide || height > kMaxImageSide) return {};
  const uint32_t cols = (width + kCellSize - 1) / kCellSize;
  const uint32_t rows = (height + kCellSize - 1) / kCellSize;
  const size_t n = size_t(cols) * rows;

  ScanResult result;
  result.full_refresh = !(width == width_ && height == height_ && hashes_.size() == n);
  if (result.full_refresh) {
    width_ = width;
    height_ = height;
    hashes_.assign(n, 0);
  }
  changed_.resize(n);

  // The cells the changed rectangles touch; the rest keep their fingerprints.
  const uint8_t* touched = nullptr;
  uint64_t touched_pixels = uint64_t(width) * height;
  if (limited && !result.full_refresh) {
    touched_.assign(n, 0);
    size_t count = 0;
    for (const Rect& rect : changed_rects) {
      if (rect.w == 0 || rect.h == 0 || rect.x >= width || rect.y >= height) continue;
      const uint32_t c0 = rect.x / kCellSize, r0 = rect.y / kCellSize;
      const uint32_t c1 = uint32_t((std::min<uint64_t>(uint64_t(rect.x) + rect.w, width) - 1) / kCellSize);
      const uint32_t r1 = uint32_t((std::min<uint64_t>(uint64_t(rect.y) + rect.h, height) - 1) / kCellSize);
      for (uint32_t r = r0; r <= r1; ++r)
        for (uint32_t c = c0; c <= c1; ++c) {
          uint8_t& t = touched_[size_t(r) * cols + c];
          count += !t;
          t = 1;
        }
    }
    if (count == 0) {
      std::fill(changed_.begin(), changed_.end(), uint8_t{0});
      return result;
    }
    touched = touched_.data();
    touched_pixels = uint64_t(count) * kCellSize * kCellSize;
  }

  size_t changed = 0;
  if (touched_pixels >= kParallelScanPixels && rows >= 2 && pool()->helpers() > 0) {
    // One grid row per task: short tasks keep a helper that loses its core
    // mid-task from holding up the caller for long.
    std::atomic<size_t> total{0};
    auto task = [&](size_t row, unsigned) {
      total.fetch_add(hash_grid_rows(pixels, uint32_t(row), uint32_t(row) + 1, result.full_refresh, touched),
                      std::memory_order_relaxed);
    };
    pool()->run(rows, task);
    changed = total.load(std::memory_order_relaxed);
  } else {
    changed = hash_grid_rows(pixels, 0, rows, result.full_refresh, touched);
  }

  if (changed > 0) join_changed(result);
  return result;
}

void TileStreamer::join_changed(ScanResult& result) {
  const uint32_t W = width_, H = height_;
  const uint32_t cols = (W + kCellSize - 1) / kCellSize;
  const uint32_t rows = (H + kCellSize - 1) / kCellSize;
  constexpr uint32_t kTaken = UINT32_MAX;

  auto close = [&](const Open& o, uint32_t bottom) {
    Rect rect;
    rect.x = o.c0 * kCellSize;
    rect.y = o.start_row * kCellSize;
    rect.w = std::min<uint64_t>(W, uint64_t(o.c1) * kCellSize) - rect.x;
    rect.h = bottom - rect.y;
    result.rects.push_back(rect);
  };

  open_.clear();
  for (uint32_t r = 0; r < rows; ++r) {
    next_open_.clear();
    const uint8_t* flags = changed_.data() + size_t(r) * cols;
    for (uint32_t c = 0; c < cols;) {
      if (!flags[c]) {
        ++c;
        continue;
      }
      uint32_t c0 = c;
      while (c < cols && flags[c]) ++c;
      Open run{c0, c, r};
      for (auto& o : open_) {
        if (o.c0 == c0 && o.c1 == c) {
          run.start_row = o.start_row;
          o.c0 = kTaken;
          break;
        }
      }
      next_open_.push_back(run);
    }
    const uint32_t bottom = std::min<uint64_t>(H, uint64_t(r) * kCellSize);
    for (const auto& o : open_) {
      if (o.c0 != kTaken) close(o, bottom);
    }
    std::swap(open_, next_open_);
  }
  for (const auto& o : open_) close(o, H);
  open_.clear();
}

std::vector<Rect> split_bands(const Rect& rect, uint64_t parts) {
  const uint32_t length = rect.h > rect.w ? rect.h : rect.w;
  const uint64_t k = std::min<uint64_t>(length / 32, parts);
  if (k < 2) return {rect};
  const uint32_t band = uint32_t((length + k - 1) / k);
  std::vector<Rect> bands;
  bands.reserve(k);
  for (uint32_t o = 0; o < length; o += band) {
    const uint32_t size = std::min(band, length - o);
    if (rect.h < rect.w) {
      bands.push_back({rect.x + o, rect.y, size, rect.h});
    } else {
      bands.push_back({rect.x, rect.y + o, rect.w, size});
    }
  }
  return bands;
}

bool encode_rect(std::span<const uint8_t> image, uint32_t stride, const Rect& rect, int quality,
                 std::vector<uint8_t>& scratch, std::vector<uint8_t>& jpeg) {
  if (rect.w == 0 || rect.h == 0) return false;
  if (quality < 1 || quality > 100) return false;
  // JPEG dimensions are 16-bit; never truncate them into a wrong-sized image.
  if (rect.w > kMaxImageSide || rect.h > kMaxImageSide || stride > INT_MAX) return false;
  // Each row must lie inside one image row, and the last one inside the bytes.
  const uint64_t row_end = (uint64_t(rect.x) + rect.w) * 4;
  if (row_end > stride) return false;
  const uint64_t first = uint64_t(rect.y) * stride + uint64_t(rect.x) * 4;
  const uint64_t last_end = uint64_t(rect.y + uint64_t(rect.h) - 1) * stride + row_end;
  if (last_end > image.size()) return false;

  tjhandle handle = thread_compressor();
  if (!handle) return false;
  const unsigned long bound = tjBufSize(int(rect.w), int(rect.h), TJSAMP_444);
  if (bound == static_cast<unsigned long>(-1)) return false;
  // The worst-case output lands in the reused buffer, so only the exact
  // result is allocated.
  if (scratch.size() < bound) scratch.resize(bound);
  unsigned char* out = scratch.data();
  unsigned long out_size = scratch.size();
  if (tjCompress2(handle, image.data() + first, int(rect.w), int(stride), int(rect.h), TJPF_BGRX,
                  &out, &out_size, TJSAMP_444, quality, TJFLAG_NOREALLOC) != 0) {
    return false;
  }
  jpeg.assign(out, out + out_size);
  return true;
}

namespace {

// One piece within the tile area: encoded, and cut again by bytes while its
// JPEG is above the tile size (the bands are smaller, so within the area too).
void encode_unit(std::span<const uint8_t> image, uint32_t stride, const Rect& rect, int quality,
                 std::vector<uint8_t>& scratch, std::vector<Tile>& out) {
  std::vector<uint8_t> jpeg;
  if (!encode_rect(image, stride, rect, quality, scratch, jpeg)) return;
  if (jpeg.size() > kMaxTileBytes) {
    auto bands = split_bands(rect, (jpeg.size() + kMaxTileBytes - 1) / kMaxTileBytes);
    if (bands.size() >= 2) {
      for (const auto& band : bands) encode_unit(image, stride, band, quality, scratch, out);
      return;
    }
  }
  out.push_back({rect, std::move(jpeg)});
}

}  // namespace

void encode_bounded(std::span<const uint8_t> image, uint32_t stride, const Rect& rect, int quality,
                    std::vector<uint8_t>& scratch, std::vector<Tile>& out) {
  for_each_area_unit(rect, [&](const Rect& unit) { encode_unit(image, stride, unit, quality, scratch, out); });
}

void encode_rects(std::span<const uint8_t> image, uint32_t stride, std::span<const Rect> rects,
                  int quality, TileStreamer& streamer, std::vector<Tile>& out) {
  // Cutting by area does not depend on the pixels, so the pieces it yields
  // are independent tasks whose results are put back in order.
  auto& units = streamer.units_;
  units.clear();
  for (const auto& rect : rects) for_each_area_unit(rect, [&](const Rect& unit) { units.push_back(unit); });
  if (units.empty()) return;

  WorkerPool* pool = units.size() > 1 ? streamer.pool() : nullptr;
  if (!pool || pool->helpers() == 0) {
    for (const auto& unit : units) encode_unit(image, stride, unit, quality, streamer.scratch_, out);
    return;
  }

  auto& results = streamer.unit_tiles_;
  if (results.size() < units.size()) results.resize(units.size());
  streamer.worker_scratch_.resize(pool->helpers() + 1);
  auto task = [&](size_t i, unsigned slot) {
    auto& scratch = slot == 0 ? streamer.scratch_ : streamer.worker_scratch_[slot];
    encode_unit(image, stride, units[i], quality, scratch, results[i]);
  };
  pool->run(units.size(), task);
  for (size_t i = 0; i < units.size(); ++i) {
    for (auto& tile : results[i]) out.push_back(std::move(tile));
    results[i].clear();
  }
}

}  // namespace palomir::stream
