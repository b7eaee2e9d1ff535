#include "capture/grabber.h"

#include <cstdio>
#include <cstring>
#include <thread>

namespace palomir::capture {
namespace {

class SteadyClock final : public Clock {
 public:
  time_point now() override { return std::chrono::steady_clock::now(); }
  void sleep_for(duration d) override { std::this_thread::sleep_for(d); }
  bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, time_point deadline,
                  const std::function<bool()>& done) override {
    if (deadline == kNever) {
      cv.wait(lock, done);
      return true;
    }
    return cv.wait_until(lock, deadline, done);
  }
};

}  // namespace

std::shared_ptr<Clock> steady_clock() {
  static const std::shared_ptr<Clock> clock = std::make_shared<SteadyClock>();
  return clock;
}

void CaptureBackend::write_error(std::string_view line) {
  // One write per line so lines of several threads do not interleave.
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

void render_bgrx(std::span<const uint8_t> src, uint32_t src_width, uint32_t src_height, size_t src_stride,
                 uint32_t width, uint32_t height, std::vector<uint8_t>& out) {
  out.clear();
  if (width == 0 || height == 0 || src_width == 0 || src_height == 0) return;
  if (src_stride < size_t{src_width} * 4 ||
      src.size() < (size_t{src_height} - 1) * src_stride + size_t{src_width} * 4) {
    return;
  }
  out.resize(size_t{width} * 4 * height);
  uint8_t* dst = out.data();

  if (width == src_width && height == src_height) {
    for (uint32_t y = 0; y < height; ++y) {
      const uint8_t* row = src.data() + y * src_stride;
      for (uint32_t x = 0; x < width; ++x) {
        uint32_t pixel;
        std::memcpy(&pixel, row + 4 * x, 4);
        pixel &= 0x00ffffffu;  // little-endian: clears the skip byte
        std::memcpy(dst, &pixel, 4);
        dst += 4;
      }
    }
    return;
  }

  // Source span of every target column and row: [begin, end), never empty.
  auto spans = [](uint32_t from, uint32_t to) {
    std::vector<std::pair<uint32_t, uint32_t>> s(to);
    for (uint32_t i = 0; i < to; ++i) {
      uint32_t b = static_cast<uint32_t>(uint64_t{i} * from / to);
      uint32_t e = static_cast<uint32_t>(uint64_t{i + 1} * from / to);
      if (e <= b) e = b + 1;
      if (e > from) e = from;
      if (b >= e) b = e - 1;
      s[i] = {b, e};
    }
    return s;
  };
  const auto cols = spans(src_width, width);
  const auto rows = spans(src_height, height);
  for (uint32_t y = 0; y < height; ++y) {
    const auto [y0, y1] = rows[y];
    for (uint32_t x = 0; x < width; ++x) {
      const auto [x0, x1] = cols[x];
      uint64_t b = 0, g = 0, r = 0;
      for (uint32_t sy = y0; sy < y1; ++sy) {
        const uint8_t* p = src.data() + sy * src_stride + 4 * size_t{x0};
        for (uint32_t sx = x0; sx < x1; ++sx, p += 4) {
          b += p[0];
          g += p[1];
          r += p[2];
        }
      }
      const uint64_t n = uint64_t{y1 - y0} * (x1 - x0);
      dst[0] = static_cast<uint8_t>((b + n / 2) / n);
      dst[1] = static_cast<uint8_t>((g + n / 2) / n);
      dst[2] = static_cast<uint8_t>((r + n / 2) / n);
      dst[3] = 0;
      dst += 4;
    }
  }
}

}  // namespace palomir::capture
