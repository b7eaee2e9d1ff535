#include "commands/commands_window.h"

#include <algorithm>
#include <cstdio>
#include <limits>
#include <memory>
#include <optional>

#include "capture/monitors.h"

namespace palomir::commands {
namespace {

using capture::ScreenRect;

// Where the overlay was put; read and written on the command thread only.
struct OverlayPlacement {
  bool shown = false;
  ScreenRect placed;
  capture::SharedMonitor::Subscription follow;  // the shared monitor's changes
};

// Never negative: the window system takes sizes.
ScreenRect from_shared(const ScreenRect& shared) {
  auto size = [](int32_t v) { return std::max(v, 0); };
  return ScreenRect{shared.left, shared.top, size(shared.width), size(shared.height)};
}

uint32_t window_size(int32_t v) { return static_cast<uint32_t>(std::max(v, 1)); }

std::optional<ScreenRect> overlay_rect(input::InputTarget& target, capture::DisplayService& displays,
                                        uint32_t monitor_id) {
  // The monitor being shared wins over the page's choice.
  if (auto shared = target.get()) return from_shared(*shared);
  if (auto m = capture::monitor_rect(displays, monitor_id)) {
    return from_shared(*m);
  }
  return std::nullopt;
}

std::string with_cause(std::string_view prefix, const std::string& cause) {
  std::string text(prefix);
  text += cause;
  return text;
}

Result<Json> show_overlay(WindowHost& windows, input::InputTarget& target, capture::DisplayService& displays,
                          OverlayPlacement& placement, uint32_t monitor_id) {
  auto rect = overlay_rect(target, displays, monitor_id);
  if (!rect) return fail("모니터를 찾을 수 없습니다.");
  Window* overlay = windows.window(kOverlayWindow);
  if (overlay == nullptr) return fail("표시 창이 준비되지 않았습니다.");
  if (auto r = overlay->set_click_through(true); !r) return fail(with_cause("마우스 통과 설정 실패: ", r.error()));
  if (auto r = overlay->set_position(rect->left, rect->top); !r) return fail(with_cause("위치 지정 실패: ", r.error()));
  if (auto r = overlay->set_size(window_size(rect->width), window_size(rect->height)); !r) {
    return fail(with_cause("크기 지정 실패: ", r.error()));
  }
  if (auto r = overlay->set_always_on_top(true); !r) return fail(with_cause("항상 위 설정 실패: ", r.error()));
  if (auto r = overlay->show(); !r) return fail(with_cause("표시 실패: ", r.error()));
  placement.shown = true;
  placement.placed = *rect;
  return nullptr;
}

// The shown overlay goes where the shared monitor has gone. When nothing is
// shared any more (or the monitor is gone) it stays put: the page hides it
// when the session ends.
void follow_shared_monitor(WindowHost& windows, input::InputTarget& target, OverlayPlacement& placement) {
  if (!placement.shown) return;
  const std::optional<ScreenRect> shared = target.get();
  if (!shared) return;
  const ScreenRect rect = from_shared(*shared);
  if (rect == placement.placed) return;
  Window* overlay = windows.window(kOverlayWindow);
  if (overlay == nullptr) return;
  // Nobody waits for an answer here: a failure goes to standard error.
  auto report = [](std::string_view prefix, const std::string& cause) {
    std::fprintf(stderr, "overlay: %s\n", with_cause(prefix, cause).c_str());
  };
  if (auto r = overlay->set_position(rect.left, rect.top); !r) return report("위치 지정 실패: ", r.error());
  if (auto r = overlay->set_size(window_size(rect.width), window_size(rect.height)); !r) {
    return report("크기 지정 실패: ", r.error());
  }
  placement.placed = rect;
}

Result<Json> hide_overlay(WindowHost& windows, OverlayPlacement& placement) {
  placement.shown = false;
  if (Window* overlay = windows.window(kOverlayWindow)) {
    // Cleared before hiding so the next showing starts empty.
    (void)windows.emit("pen", Json{{"kind", "clear"}});
    (void)overlay->hide();
  }
  return nullptr;
}

Result<Json> show_chat_toast(WindowHost& windows, capture::DisplayService& displays, const std::string& text) {
  Window* toast = windows.window(kChatToastWindow);
  if (toast == nullptr) return fail("알림 창이 준비되지 않았습니다.");
  (void)windows.emit("chat-toast", Json(first_code_points(text, 80)));
  const ToastPlacement at = toast_placement(displays.bounds(displays.main_display()));
  if (auto r = toast->set_size(kToastWidth, kToastHeight); !r) return fail(with_cause("알림 크기 실패: ", r.error()));
  if (auto r = toast->set_position(at.left, at.top); !r) return fail(with_cause("알림 위치 실패: ", r.error()));
  if (auto r = toast->set_always_on_top(true); !r) return fail(with_cause("알림 항상 위 실패: ", r.error()));
  if (auto r = toast->show(); !r) return fail(with_cause("알림 표시 실패: ", r.error()));
  if (Window* main = windows.window(kMainWindow)) {
    (void)main->request_attention(Attention::Critical);
    (void)main->set_title(kMainTitleWithChat);
  }
  return nullptr;
}

Result<Json> hide_chat_toast(WindowHost& windows) {
  if (Window* toast = windows.window(kChatToastWindow)) (void)toast->hide();
  if (Window* main = windows.window(kMainWindow)) {
    (void)main->set_title(kMainTitle);
    (void)main->request_attention(Attention::Off);
  }
  return nullptr;
}

Result<Json> open_main_from_toast(WindowHost& windows) {
  (void)hide_chat_toast(windows);
  Window* main = windows.window(kMainWindow);
  if (main == nullptr) return fail("본문 창이 없습니다.");
  (void)main->unminimize();
  if (auto r = main->focus(); !r) return fail(with_cause("본문 창 포커스 실패: ", r.error()));
  return nullptr;
}

}  // namespace

std::string first_code_points(std::string_view utf8, std::size_t count) {
  // Input is valid UTF-8 (it came through the JSON reader): every byte that
  // is not a continuation byte starts a code point.
  std::size_t seen = 0;
  for (std::size_t i = 0; i < utf8.size(); ++i) {
    const auto byte = static_cast<unsigned char>(utf8[i]);
    if ((byte & 0xC0) != 0x80) {
      if (seen == count) return std::string(utf8.substr(0, i));
      ++seen;
    }
  }
  return std::string(utf8);
}

ToastPlacement toast_placement(const capture::DisplayBounds& main_display) {
  const int32_t w = capture::to_coordinate(main_display.width);
  const int32_t h = capture::to_coordinate(main_display.height);
  // Saturate instead of wrapping on absurd bounds.
  auto minus = [](int32_t v, int32_t d) {
    const int64_t r = int64_t{v} - d;
    return static_cast<int32_t>(std::max<int64_t>(r, std::numeric_limits<int32_t>::min()));
  };
  // 16 from the right edge, 48 from the bottom.
  return {minus(w, int32_t{kToastWidth} + 16), minus(h, int32_t{kToastHeight} + 48)};
}

void register_window_commands(CommandTable& table, WindowHost& windows, input::InputTarget& target,
                              capture::DisplayService& displays) {
  // Lives as long as the commands that use it.
  auto placement = std::make_shared<OverlayPlacement>();
  // Changes come from the monitor watch's thread: the overlay is placed
  // again on the command thread.
  placement->follow = target.owner().subscribe(
      [&windows, &target, weak = std::weak_ptr<OverlayPlacement>(placement)](const capture::SharedView&) {
        windows.post([&windows, &target, weak] {
          if (auto p = weak.lock()) follow_shared_monitor(windows, target, *p);
        });
      });
  table.add<uint32_t>("show_overlay", {"monitorId"},
                      [&windows, &target, &displays, placement](uint32_t monitor_id) {
                        return show_overlay(windows, target, displays, *placement, monitor_id);
                      });
  table.add<>("hide_overlay", {}, [&windows, placement]() { return hide_overlay(windows, *placement); });
  table.add<std::string>("show_chat_toast", {"text"}, [&windows, &displays](const std::string& text) {
    return show_chat_toast(windows, displays, text);
  });
  table.add<>("hide_chat_toast", {}, [&windows]() { return hide_chat_toast(windows); });
  table.add<>("open_main_from_toast", {}, [&windows]() { return open_main_from_toast(windows); });
}

void register_overlay_shape_command(CommandTable& table, OverlayShape& shape) {
  table.add<uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, std::string>(
      "set_overlay_shape", {"canvasWidth", "canvasHeight", "left", "top", "width", "height", "bits"},
      [&shape](uint32_t canvas_width, uint32_t canvas_height, uint32_t left, uint32_t top, uint32_t width,
               uint32_t height, std::string bits) -> Result<Json> {
        auto done = shape.patch({canvas_width, canvas_height, left, top, width, height, std::move(bits)});
        if (!done) return fail(done.error());
        return nullptr;
      });
}

}  // namespace palomir::commands
