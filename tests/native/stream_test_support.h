#pragma once
// Helpers for the stream tests: test images, a plain reference of the cell
// fingerprint, a JPEG decoder and marker reader, and a frame message parser.
#include <turbojpeg.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "stream/tile_streamer.h"

namespace palomir::stream::testing {

struct Image {
  uint32_t width = 0, height = 0;
  std::vector<uint8_t> px;  // BGRX

  Image() = default;
  Image(uint32_t w, uint32_t h) : width(w), height(h), px(size_t(w) * h * 4, 0) {}
  uint32_t stride() const { return width * 4; }
  uint8_t* at(uint32_t x, uint32_t y) { return px.data() + (size_t(y) * width + x) * 4; }
  const uint8_t* at(uint32_t x, uint32_t y) const { return px.data() + (size_t(y) * width + x) * 4; }
  void set(uint32_t x, uint32_t y, uint8_t r, uint8_t g, uint8_t b) {
    uint8_t* p = at(x, y);
    p[0] = b, p[1] = g, p[2] = r, p[3] = 0xff;
  }
  void fill(Rect rect, uint8_t r, uint8_t g, uint8_t b) {
    for (uint32_t y = rect.y; y < rect.y + rect.h; ++y)
      for (uint32_t x = rect.x; x < rect.x + rect.w; ++x) set(x, y, r, g, b);
  }
};

inline Image noise_image(uint32_t w, uint32_t h, uint32_t seed) {
  Image img(w, h);
  std::mt19937 rng(seed);
  for (auto& b : img.px) b = uint8_t(rng());
  return img;
}

// Smooth colours: JPEG reproduces them closely.
inline Image gradient_image(uint32_t w, uint32_t h) {
  Image img(w, h);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x)
      img.set(x, y, uint8_t(x * 255 / std::max(1u, w - 1)), uint8_t(y * 255 / std::max(1u, h - 1)),
              uint8_t(128 + (x + y) % 64));
  return img;
}

// The fingerprint of cell (row, col) written out literally from its definition.
inline uint64_t reference_fingerprint(std::span<const uint8_t> px, uint32_t w, uint32_t h,
                                      uint32_t row, uint32_t col) {
  const uint64_t stride = uint64_t(w) * 4;
  const uint32_t cell_w = std::min(w - 64 * col, 64u);
  const uint32_t cell_h = std::min(h - 64 * row, 64u);
  uint64_t fp = 14695981039346656037ull;
  for (uint32_t j = 0; j < cell_h; ++j) {
    const uint64_t start = (uint64_t(64) * row + j) * stride + 256ull * col;
    const uint64_t len = 4ull * cell_w;
    if (start + len > px.size()) continue;
    uint64_t i = 0;
    for (; i + 8 <= len; i += 8) {
      uint64_t v = 0;
      for (int b = 0; b < 8; ++b) v |= uint64_t(px[start + i + b]) << (8 * b);
      fp = (fp ^ v) * 1099511628211ull;
    }
    for (; i < len; ++i) fp = (fp ^ px[start + i]) * 1099511628211ull;
  }
  return fp;
}

struct TjFree {
  void operator()(void* h) const {
    if (h) tjDestroy(h);
  }
};

struct Decoded {
  int width = 0, height = 0, subsamp = -1, colorspace = -1;
  std::vector<uint8_t> bgrx;
};

inline std::optional<Decoded> decode_jpeg(std::span<const uint8_t> jpeg) {
  std::unique_ptr<void, TjFree> handle(tjInitDecompress());
  Decoded d;
  if (tjDecompressHeader3(handle.get(), jpeg.data(), jpeg.size(), &d.width, &d.height, &d.subsamp,
                          &d.colorspace) != 0) {
    return std::nullopt;
  }
  d.bgrx.resize(size_t(d.width) * d.height * 4);
  if (tjDecompress2(handle.get(), jpeg.data(), jpeg.size(), d.bgrx.data(), d.width, 0, d.height,
                    TJPF_BGRX, 0) != 0) {
    return std::nullopt;
  }
  return d;
}

// Mean and max absolute difference of B, G, R between a decoded tile and
// the source rectangle.
struct PixelError {
  double mean = 0;
  int max = 0;
};

inline PixelError compare_tile(const Image& src, const Rect& rect, const Decoded& d) {
  PixelError e;
  uint64_t sum = 0, count = 0;
  for (uint32_t y = 0; y < rect.h; ++y) {
    for (uint32_t x = 0; x < rect.w; ++x) {
      const uint8_t* s = src.at(rect.x + x, rect.y + y);
      const uint8_t* t = d.bgrx.data() + (size_t(y) * rect.w + x) * 4;
      for (int c = 0; c < 3; ++c) {
        int diff = std::abs(int(s[c]) - int(t[c]));
        sum += diff;
        ++count;
        e.max = std::max(e.max, diff);
      }
    }
  }
  e.mean = count ? double(sum) / double(count) : 0;
  return e;
}

// What the marker segments of a JPEG say about how it was coded.
struct JpegLayout {
  bool valid = false;      // SOI ... SOS ... EOI, segments well formed
  bool jfif = false;       // APP0 "JFIF"
  int density_unit = -1;   // 0: no density, only an aspect ratio
  std::vector<uint8_t> frame_markers;  // SOFn codes seen
  bool dri = false;        // restart interval defined
  bool rst = false;        // RSTn in the entropy-coded data
  int scans = 0;
  int components = 0;
  std::vector<int> sampling;  // (h << 4 | v) per component
  std::vector<std::vector<uint8_t>> dht;  // class/id byte + 16 counts + symbols, per table
  int luma_dc_quant = -1;    // first entry of quantization table 0
};

inline JpegLayout read_layout(std::span<const uint8_t> j) {
  JpegLayout l;
  if (j.size() < 4 || j[0] != 0xFF || j[1] != 0xD8) return l;
  size_t p = 2;
  bool in_scan = false;
  while (p + 1 < j.size()) {
    if (in_scan) {
      // Entropy-coded data: FF 00 is a stuffed byte, FF D0..D7 are restarts.
      if (j[p] != 0xFF) {
        ++p;
        continue;
      }
      uint8_t m = j[p + 1];
      if (m == 0x00 || m == 0xFF) {
        p += (m == 0x00) ? 2 : 1;
        continue;
      }
      if (m >= 0xD0 && m <= 0xD7) {
        l.rst = true;
        p += 2;
        continue;
      }
      in_scan = false;
    }
    if (j[p] != 0xFF) return l;
    uint8_t m = j[p + 1];
    if (m == 0xD9) {
      l.valid = (p + 2 == j.size()) && l.scans > 0;
      return l;
    }
    if (p + 4 > j.size()) return l;
    size_t len = (size_t(j[p + 2]) << 8) | j[p + 3];
    if (len < 2 || p + 2 + len > j.size()) return l;
    const uint8_t* seg = j.data() + p + 4;
    size_t seg_len = len - 2;
    if (m == 0xE0 && seg_len >= 12 && std::memcmp(seg, "JFIF\0", 5) == 0) {
      l.jfif = true;
      l.density_unit = seg[7];
    }
    if (m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC) {
      l.frame_markers.push_back(m);
      if (seg_len >= 6) {
        l.components = seg[5];
        for (int c = 0; c < l.components && size_t(6 + 3 * c + 2) < seg_len; ++c)
          l.sampling.push_back(seg[6 + 3 * c + 1]);
      }
    }
    if (m == 0xDD) l.dri = true;
    if (m == 0xDB && seg_len >= 2 && (seg[0] & 0x0F) == 0 && l.luma_dc_quant < 0) l.luma_dc_quant = seg[1];
    if (m == 0xC4) {
      size_t q = 0;
      while (q + 17 <= seg_len) {
        size_t symbols = 0;
        for (int i = 1; i <= 16; ++i) symbols += seg[q + i];
        if (q + 17 + symbols > seg_len) return l;
        l.dht.emplace_back(seg + q, seg + q + 17 + symbols);
        q += 17 + symbols;
      }
    }
    p += 2 + len;
    if (m == 0xDA) {
      ++l.scans;
      in_scan = true;
    }
  }
  return l;
}

// libjpeg's scaling of the Annex K luminance table's first entry (16): the
// first quantization value a tile of this quality carries.
inline int quant_for_quality(int quality) {
  const int scale = quality < 50 ? 5000 / quality : 200 - quality * 2;
  return std::clamp((16 * scale + 50) / 100, 1, 255);
}

struct ParsedMessage {
  uint8_t version = 0, keyframe = 0;
  uint32_t width = 0, height = 0;
  std::vector<Tile> tiles;
};

inline uint32_t le16(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8; }
inline uint32_t le32(const uint8_t* p) { return le16(p) | le16(p + 2) << 16; }

// Reads a frame message as a viewer would; none when it is malformed.
inline std::optional<ParsedMessage> parse_message(std::span<const uint8_t> m) {
  if (m.size() < 10 || m[0] != 'P' || m[1] != 'L') return std::nullopt;
  ParsedMessage out;
  out.version = m[2];
  out.keyframe = m[3];
  out.width = le16(&m[4]);
  out.height = le16(&m[6]);
  uint32_t count = le16(&m[8]);
  size_t p = 10;
  for (uint32_t i = 0; i < count; ++i) {
    if (p + 12 > m.size()) return std::nullopt;
    Tile t;
    t.rect = {le16(&m[p]), le16(&m[p + 2]), le16(&m[p + 4]), le16(&m[p + 6])};
    size_t len = le32(&m[p + 8]);
    p += 12;
    if (p + len > m.size()) return std::nullopt;
    t.jpeg.assign(m.begin() + p, m.begin() + p + len);
    p += len;
    out.tiles.push_back(std::move(t));
  }
  if (p != m.size() || count == 0) return std::nullopt;
  return out;
}

}  // namespace palomir::stream::testing
