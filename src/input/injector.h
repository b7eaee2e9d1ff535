#pragma once
// Turns one decoded remote input event into posted system events: pointer
// events mapped onto the shared monitor (or the whole desktop), key events
// by physical key with their modifier flags, and text as Unicode strings.
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string_view>
#include <vector>

#include "capture/display_service.h"
#include "common/result.h"
#include "input/input_system.h"
#include "input/input_target.h"
#include "input/remote_event.h"

namespace palomir::input {

inline constexpr const char* kNoSourceError = "입력 장치를 열 수 없습니다(손쉬운 사용 권한을 확인하세요).";
inline constexpr const char* kNoMouseEventError = "마우스 이벤트를 만들 수 없습니다.";
inline constexpr const char* kNoScrollEventError = "스크롤 이벤트를 만들 수 없습니다.";
inline constexpr const char* kNoKeyEventError = "키 이벤트를 만들 수 없습니다.";

inline constexpr int32_t kWheelLines = 3;

struct Point {
  int32_t x = 0;
  int32_t y = 0;
  bool operator==(const Point&) const = default;
};

// x and y are fractions of `rect`, clamped to 0..1; 1 is the first point past
// the right or bottom edge. Halves round away from zero.
Point map_point(double x, double y, const ScreenRect& rect);
// The same place relative to the rectangle's top-left, with the rectangle.
MonitorPoint map_on(double x, double y, const ScreenRect& rect);

// -3 for a positive delta, +3 for a negative one, 0 for 0.
int32_t wheel_step(double delta);

EventFlags modifier_flags(const KeyEvent& event);

// Press and release events for a "button" value, matched exactly.
struct ButtonEvents {
  MouseEventType down;
  MouseEventType up;
  MouseButton button;
};
ButtonEvents button_events(std::string_view button);

// A button or key the supporter pressed and has not released.
struct Held {
  enum class Kind { kButton, kKey };
  Kind kind = Kind::kButton;
  uint16_t id = 0;  // MouseButton, or the virtual key
  bool operator==(const Held&) const = default;
};

// What an event presses or releases, if anything: a press of a key without
// a mapping holds nothing.
std::optional<Held> pressed_by(const RemoteInputEvent& event);
std::optional<Held> released_by(const RemoteInputEvent& event);

class Injector {
 public:
  // `own_pid` is the agent's process: presses and scrolls over its windows
  // are dropped.
  Injector(InputSystem& system, capture::DisplayService& displays, int64_t own_pid)
      : system_(system), displays_(displays), own_pid_(own_pid) {}

  // `target` is a copy of the shared monitor's rectangle, if any. Text stops
  // early, without failing, once `stop` is requested.
  Result<void> inject(const RemoteInputEvent& event, std::optional<ScreenRect> target, std::stop_token stop = {});

  Result<void> post_mouse(MouseEventType type, MouseButton button, const MonitorPoint& at);
  bool hits_own_window(const MonitorPoint& at);
  Result<void> post_key(std::string_view code, bool down, EventFlags flags);
  Result<void> type_text(std::string_view utf8, std::stop_token stop = {});

  // Buttons and keys pressed and not released, oldest first.
  const std::vector<Held>& held() const { return held_; }
  // Lets go of all of them, newest first; every release is tried, and none
  // is held afterwards whatever the system answered.
  void release_held();

 private:
  MonitorPoint mapped(double x, double y, const std::optional<ScreenRect>& target);
  Result<void> wheel(const MouseWheel& e, const std::optional<ScreenRect>& target);

  void hold(Held held);
  void let_go(Held held);

  InputSystem& system_;
  capture::DisplayService& displays_;
  int64_t own_pid_;
  std::vector<Held> held_;
};

}  // namespace palomir::input
