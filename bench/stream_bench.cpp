// Change scan, tile encoding and packing against baselines measured in the
// same run; prints the ratios at the end. Allocation counts come from the
// replaced global operator new below (libjpeg's own malloc calls inside an
// encode are not counted).
#include <benchmark/benchmark.h>
#include <turbojpeg.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "stream/fingerprint.h"
#include "stream/frame_message.h"
#include "stream/tile_streamer.h"

namespace {
std::atomic<uint64_t> g_allocations{0};
}

// GCC flags free() on memory from the replaced new as a mismatch; both
// sides are replaced here and pair up.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

using namespace palomir::stream;

namespace {

constexpr uint32_t kW = 1920, kH = 1080;
constexpr int kQuality = 62;

struct Image {
  uint32_t width, height;
  std::vector<uint8_t> px;
  Image(uint32_t w, uint32_t h) : width(w), height(h), px(size_t(w) * h * 4, 0xFF) {}
  void set(uint32_t x, uint32_t y, int r, int g, int b) {
    uint8_t* p = px.data() + (size_t(y) * width + x) * 4;
    p[0] = uint8_t(std::clamp(b, 0, 255)), p[1] = uint8_t(std::clamp(g, 0, 255)),
    p[2] = uint8_t(std::clamp(r, 0, 255));
  }
  void fill(uint32_t x0, uint32_t y0, uint32_t w, uint32_t h, int r, int g, int b) {
    for (uint32_t y = y0; y < y0 + h && y < height; ++y)
      for (uint32_t x = x0; x < x0 + w && x < width; ++x) set(x, y, r, g, b);
  }
};

// A desktop: flat background and panels, two windows of dark-on-light text,
// a photo-like region of smooth shapes with fine grain.
Image desktop_image() {
  Image img(kW, kH);
  std::mt19937 rng(7);
  img.fill(0, 0, kW, kH, 36, 74, 120);             // wallpaper
  img.fill(0, kH - 48, kW, 48, 30, 30, 34);         // task bar
  for (uint32_t i = 0; i < 12; ++i) img.fill(20 + i * 56, kH - 40, 40, 32, 80 + i * 10, 120, 200 - i * 8);
  auto window = [&](uint32_t x0, uint32_t y0, uint32_t w, uint32_t h) {
    img.fill(x0, y0, w, 32, 222, 222, 226);         // title bar
    img.fill(x0, y0 + 32, w, h - 32, 252, 252, 252);
    // Lines of glyph-like strokes, 9 x 14 pixels per character.
    for (uint32_t line = y0 + 44; line + 14 < y0 + h; line += 20) {
      uint32_t len = w - 40 - rng() % (w / 3);
      for (uint32_t cx = x0 + 16; cx + 9 < x0 + 16 + len; cx += 9) {
        if (rng() % 7 == 0) continue;  // spaces
        uint32_t shape = rng();
        for (uint32_t gy = 0; gy < 12; ++gy)
          for (uint32_t gx = 0; gx < 7; ++gx)
            if ((shape >> ((gx + gy * 3) % 32)) & 1 && (gx == 0 || gy % 5 == 0 || gx == 6))
              img.set(cx + gx, line + gy, 20, 20, 24);
      }
    }
  };
  window(60, 40, 820, 700);
  window(1000, 600, 860, 380);
  // Photo-like region.
  std::normal_distribution<double> grain(0, 6);
  for (uint32_t y = 60; y < 560; ++y)
    for (uint32_t x = 960; x < 1860; ++x) {
      double u = (x - 960) / 900.0, v = (y - 60) / 500.0;
      double base = 120 + 60 * std::sin(u * 7 + v * 3) + 40 * std::cos(v * 11 - u * 2);
      img.set(x, y, int(base + 50 * u + grain(rng)), int(base * 0.8 + 40 * v + grain(rng)),
              int(200 - base * 0.5 + grain(rng)));
    }
  return img;
}

const Image& desktop() {
  static const Image img = desktop_image();
  return img;
}

void BM_Memcpy_1920x1080(benchmark::State& state) {
  const Image& img = desktop();
  std::vector<uint8_t> dst(img.px.size());
  for (auto _ : state) {
    std::memcpy(dst.data(), img.px.data(), img.px.size());
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(img.px.size()));
}

void BM_ScanUnchanged_1920x1080(benchmark::State& state) {
  const Image& img = desktop();
  TileStreamer streamer;
  streamer.scan(img.px, kW, kH);
  streamer.scan(img.px, kW, kH);  // pool and buffers settled
  uint64_t before = g_allocations.load();
  size_t rects = 0;
  for (auto _ : state) {
    ScanResult r = streamer.scan(img.px, kW, kH);
    rects += r.rects.size();
    benchmark::DoNotOptimize(r);
  }
  uint64_t allocations = g_allocations.load() - before;
  state.counters["allocs_per_frame"] = double(allocations) / double(state.iterations());
  if (rects != 0) state.SkipWithError("unchanged image reported changes");
  if (allocations != 0) state.SkipWithError("an unchanged frame allocated");
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(img.px.size()));
}

void BM_ScanUnchangedOneThread_1920x1080(benchmark::State& state) {
  const Image& img = desktop();
  TileStreamer streamer(0);
  streamer.scan(img.px, kW, kH);
  for (auto _ : state) {
    ScanResult r = streamer.scan(img.px, kW, kH);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(img.px.size()));
}

// One fold kernel over every full cell of the image, on this thread.
void BM_FoldKernel_1920x1080(benchmark::State& state) {
  const auto& kernel = palomir::stream::detail::fold_kernels()[size_t(state.range(0))];
  state.SetLabel(kernel.name);
  const Image& img = desktop();
  std::vector<uint64_t> h(kW / 64);
  for (auto _ : state) {
    for (uint32_t y = 0; y < kH; ++y) kernel.fold_cells(img.px.data() + size_t(y) * kW * 4, h.data(), kW / 64);
    benchmark::DoNotOptimize(h.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(img.px.size()));
}

void BM_TjCompressWhole_1920x1080(benchmark::State& state) {
  const Image& img = desktop();
  std::unique_ptr<void, decltype(&tjDestroy)> handle(tjInitCompress(), &tjDestroy);
  std::vector<uint8_t> out(tjBufSize(kW, kH, TJSAMP_444));
  size_t bytes = 0;
  for (auto _ : state) {
    unsigned char* buf = out.data();
    unsigned long size = out.size();
    if (tjCompress2(handle.get(), img.px.data(), kW, kW * 4, kH, TJPF_BGRX, &buf, &size, TJSAMP_444,
                    kQuality, TJFLAG_NOREALLOC) != 0) {
      state.SkipWithError("tjCompress2 failed");
      break;
    }
    bytes = size;
  }
  state.counters["jpeg_bytes"] = double(bytes);
}

void BM_FullRefresh_1920x1080(benchmark::State& state) {
  const Image& img = desktop();
  TileStreamer streamer;
  size_t bytes = 0, messages = 0, tiles_count = 0;
  for (auto _ : state) {
    streamer.reset();
    ScanResult scan = streamer.scan(img.px, kW, kH);
    std::vector<Tile> tiles;
    encode_rects(img.px, kW * 4, scan.rects, kQuality, streamer, tiles);
    auto frame = pack_frame(tiles, kW, kH, scan.full_refresh);
    messages = frame.size();
    tiles_count = tiles.size();
    bytes = 0;
    for (const auto& m : frame) bytes += m.size();
    benchmark::DoNotOptimize(frame);
  }
  state.counters["message_bytes"] = double(bytes);
  state.counters["messages"] = double(messages);
  state.counters["tiles"] = double(tiles_count);
}

// Encoding the full refresh's tiles one after another on this thread, for
// comparison with the pool.
void BM_FullRefreshOneThread_1920x1080(benchmark::State& state) {
  const Image& img = desktop();
  TileStreamer streamer;
  for (auto _ : state) {
    streamer.reset();
    ScanResult scan = streamer.scan(img.px, kW, kH);
    std::vector<Tile> tiles;
    for (const auto& r : scan.rects) encode_bounded(img.px, kW * 4, r, kQuality, streamer.scratch(), tiles);
    auto frame = pack_frame(tiles, kW, kH, scan.full_refresh);
    benchmark::DoNotOptimize(frame);
  }
}

// Two images that differ in a 300 x 200 region; every scan sees a change.
struct Alternating {
  Image a = desktop(), b = desktop();
  Alternating() {
    for (uint32_t y = 300; y < 500; ++y)
      for (uint32_t x = 500; x < 800; ++x) {
        uint8_t* p = b.px.data() + (size_t(y) * kW + x) * 4;
        p[0] ^= 0x3c;
        p[2] = uint8_t(255 - p[2]);
      }
  }
};

void BM_SmallUpdateScanOnly_300x200(benchmark::State& state) {
  Alternating imgs;
  TileStreamer streamer;
  streamer.scan(imgs.a.px, kW, kH);
  bool flip = false;
  for (auto _ : state) {
    const Image& img = flip ? imgs.a : imgs.b;
    flip = !flip;
    ScanResult r = streamer.scan(img.px, kW, kH);
    benchmark::DoNotOptimize(r);
  }
}

void BM_SmallUpdate_300x200(benchmark::State& state) {
  Alternating imgs;
  TileStreamer streamer;
  streamer.scan(imgs.a.px, kW, kH);
  bool flip = false;
  size_t bytes = 0, rects = 0;
  uint64_t before = g_allocations.load();
  for (auto _ : state) {
    const Image& img = flip ? imgs.a : imgs.b;
    flip = !flip;
    ScanResult scan = streamer.scan(img.px, kW, kH);
    std::vector<Tile> tiles;
    encode_rects(img.px, kW * 4, scan.rects, kQuality, streamer, tiles);
    auto frame = pack_frame(tiles, kW, kH, scan.full_refresh);
    rects = scan.rects.size();
    bytes = frame.empty() ? 0 : frame[0].size();
    benchmark::DoNotOptimize(frame);
  }
  state.counters["allocs_per_frame"] =
      double(g_allocations.load() - before) / double(state.iterations());
  state.counters["rects"] = double(rects);
  state.counters["message_bytes"] = double(bytes);
}

BENCHMARK(BM_Memcpy_1920x1080)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ScanUnchanged_1920x1080)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ScanUnchangedOneThread_1920x1080)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FoldKernel_1920x1080)
    ->DenseRange(0, int(palomir::stream::detail::fold_kernels().size()) - 1)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TjCompressWhole_1920x1080)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FullRefresh_1920x1080)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FullRefreshOneThread_1920x1080)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SmallUpdateScanOnly_300x200)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SmallUpdate_300x200)->UseRealTime()->Unit(benchmark::kMicrosecond);

// Console output plus the real time per iteration of each run, for ratios.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& run : runs) {
      if (run.run_type == Run::RT_Iteration && !run.error_occurred && run.iterations > 0) {
        times[run.benchmark_name()] = run.GetAdjustedRealTime() *
                                      benchmark::GetTimeUnitMultiplier(run.time_unit);
      }
    }
  }
  std::map<std::string, double> times;  // seconds
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  auto ratio = [&](const char* what, const char* name, const char* base, const char* aim) {
    auto a = reporter.times.find(std::string(name) + "/real_time");
    auto b = reporter.times.find(std::string(base) + "/real_time");
    if (a == reporter.times.end() || b == reporter.times.end() || b->second <= 0) return;
    std::printf("%-52s %6.2fx  %s\n", what, a->second / b->second, aim);
  };
  std::printf("\nRatios (same run):\n");
  ratio("unchanged 1920x1080 scan / memcpy", "BM_ScanUnchanged_1920x1080", "BM_Memcpy_1920x1080",
        "(aim <= 1.0x)");
  ratio("unchanged 1920x1080 scan on one thread / memcpy", "BM_ScanUnchangedOneThread_1920x1080",
        "BM_Memcpy_1920x1080", "");
  ratio("full refresh to messages / one tjCompress2", "BM_FullRefresh_1920x1080",
        "BM_TjCompressWhole_1920x1080", "(aim <= 0.6x)");
  ratio("full refresh on one thread / one tjCompress2", "BM_FullRefreshOneThread_1920x1080",
        "BM_TjCompressWhole_1920x1080", "");
  ratio("300x200 update scan+encode+pack / scan alone", "BM_SmallUpdate_300x200",
        "BM_SmallUpdateScanOnly_300x200", "");
  return 0;
}
