// One set_overlay_shape report of the whole canvas after a dense drawing
// and its undo, on the agent's main thread: the command as the bridge calls
// it (arguments, base64, the mask, the rectangles handed to the window),
// against the same report handled the way it was before the rectangle limit
// (every changed run handed over). The window here only counts rectangles;
// the X server's own work grows with their number, which is printed too.
#include <benchmark/benchmark.h>

#include <functional>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "commands/command_table.h"
#include "commands/commands_window.h"
#include "commands/overlay_shape.h"

using namespace palomir;
using commands::ShapeRect;

namespace {

constexpr uint32_t kW = 1920;
constexpr uint32_t kH = 1080;

class CountingWindow : public commands::Window {
 public:
  std::size_t rects = 0;
  std::size_t ops = 0;
  Result<void> set_size(uint32_t, uint32_t) override { return {}; }
  Result<void> set_position(int32_t, int32_t) override { return {}; }
  Result<void> set_always_on_top(bool) override { return {}; }
  Result<void> show() override { return {}; }
  Result<void> hide() override { return {}; }
  Result<void> set_title(std::string_view) override { return {}; }
  Result<void> request_attention(commands::Attention) override { return {}; }
  Result<void> unminimize() override { return {}; }
  Result<void> focus() override { return {}; }
  Result<void> set_click_through(bool) override { return {}; }
  Result<void> set_shape(const std::optional<std::vector<ShapeRect>>& visible) override {
    ++ops;
    rects += visible ? visible->size() : 0;
    return {};
  }
  Result<void> change_shape(std::span<const ShapeRect> added, std::span<const ShapeRect> removed) override {
    ++ops;
    rects += added.size() + removed.size();
    return {};
  }
};

class OneWindowHost : public commands::WindowHost {
 public:
  CountingWindow overlay;
  commands::Window* window(std::string_view label) override {
    return label == commands::kOverlayWindow ? &overlay : nullptr;
  }
  Result<void> emit(std::string_view, const Json&) override { return {}; }
  void post(std::function<void()> task) override { task(); }
};

std::string base64(const std::vector<uint8_t>& bytes) {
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

// Hatching over the whole screen: strokes a few pixels wide along both
// diagonals, as a supporter scribbling everything over; `strokes` of the
// second direction are left (an undo takes the newest away).
std::vector<uint8_t> dense_drawing(uint32_t strokes) {
  const std::size_t stride = (kW + 7) / 8;
  std::vector<uint8_t> out(stride * kH, 0);
  for (uint32_t y = 0; y < kH; ++y) {
    for (uint32_t x = 0; x < kW; ++x) {
      const bool down = (x + y) % 9 < 2;
      const bool up = (x + kH - y) % 11 < 2 && (x + kH - y) / 11 < strokes;
      if (down || up) out[y * stride + x / 8] |= static_cast<uint8_t>(0x80u >> (x % 8));
    }
  }
  return out;
}

Json report_of(const std::vector<uint8_t>& bits) {
  return Json{{"canvasWidth", kW}, {"canvasHeight", kH}, {"left", 0},           {"top", 0},
              {"width", kW},       {"height", kH},       {"bits", base64(bits)}};
}

struct Workload {
  Json drawn = report_of(dense_drawing(1000));
  Json undone = report_of(dense_drawing(100));
};
const Workload& workload() {
  static const Workload w;
  return w;
}

// The command as the bridge runs it, alternating drawing and undo.
void BM_DenseUndoReport(benchmark::State& state) {
  const Workload& w = workload();
  OneWindowHost host;
  commands::OverlayShape shape(host);
  commands::CommandTable table;
  commands::register_overlay_shape_command(table, shape);
  if (!shape.set_compositing(false)) state.SkipWithError("no window");
  if (!table.dispatch("set_overlay_shape", w.drawn)) state.SkipWithError("report refused");
  host.overlay.rects = 0;
  bool undo = true;
  for (auto _ : state) {
    auto r = table.dispatch("set_overlay_shape", undo ? w.undone : w.drawn);
    benchmark::DoNotOptimize(r);
    undo = !undo;
  }
  state.counters["rects_per_report"] = double(host.overlay.rects) / double(state.iterations());
}

// Before the limit: the changed runs, all of them, for the window.
void BM_DenseUndoReportUnbounded(benchmark::State& state) {
  const Workload& w = workload();
  commands::ShapeMask mask;
  mask.reset(kW, kH);
  auto apply = [&](const Json& args) {
    auto bits = commands::decode_base64(args.at("bits").get_ref<const std::string&>());
    auto change = mask.replace({0, 0, kW, kH}, *bits);
    return change.added.size() + change.removed.size();
  };
  apply(w.drawn);
  std::size_t rects = 0;
  bool undo = true;
  for (auto _ : state) {
    rects += apply(undo ? w.undone : w.drawn);
    undo = !undo;
  }
  state.counters["rects_per_report"] = double(rects) / double(state.iterations());
}

BENCHMARK(BM_DenseUndoReportUnbounded)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DenseUndoReport)->UseRealTime()->Unit(benchmark::kMillisecond);

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& run : runs) {
      if (run.run_type == Run::RT_Iteration && !run.error_occurred && run.iterations > 0) {
        const double unit = benchmark::GetTimeUnitMultiplier(run.time_unit);
        times[run.benchmark_name()] = run.GetAdjustedRealTime() / unit;
        cpu[run.benchmark_name()] = run.GetAdjustedCPUTime() / unit;
        rects[run.benchmark_name()] = run.counters.at("rects_per_report");
      }
    }
  }
  std::map<std::string, double> times;  // seconds
  std::map<std::string, double> cpu;    // seconds
  std::map<std::string, double> rects;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  const std::string a = "BM_DenseUndoReport/real_time";
  const std::string b = "BM_DenseUndoReportUnbounded/real_time";
  if (reporter.times.contains(a) && reporter.times.contains(b) && reporter.times[b] > 0) {
    std::printf("\n%ux%u dense drawing and undo, one whole-canvas report (same run):\n", kW, kH);
    std::printf("  limited:   %6.2f ms real, %6.2f ms CPU, %8.0f rectangles (limit %zu; aim <= 5 ms)\n",
                reporter.times[a] * 1e3, reporter.cpu[a] * 1e3, reporter.rects[a], commands::kMaxShapeRects);
    std::printf("  unlimited: %6.2f ms real, %6.2f ms CPU, %8.0f rectangles (before the X server's work)\n",
                reporter.times[b] * 1e3, reporter.cpu[b] * 1e3, reporter.rects[b]);
    std::printf("  ratio limited / unlimited: real %.2fx, CPU %.2fx, rectangles %.5fx\n", reporter.times[a] / reporter.times[b],
                reporter.cpu[a] / reporter.cpu[b], reporter.rects[a] / reporter.rects[b]);
  }
  return 0;
}
