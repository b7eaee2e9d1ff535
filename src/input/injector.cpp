#include "input/injector.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "input/desktop_metrics.h"
#include "input/keys.h"
#include "input/text.h"

namespace palomir::input {
namespace {

int32_t saturate(double value) {
  if (std::isnan(value)) return 0;
  if (value <= std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
  if (value >= std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
  return static_cast<int32_t>(value);
}

int32_t axis_offset(double fraction, int32_t extent) {
  if (std::isnan(fraction)) fraction = 0;
  fraction = std::clamp(fraction, 0.0, 1.0);
  return saturate(std::round(fraction * std::max<double>(extent, 1)));
}

int32_t map_axis(double fraction, int32_t origin, int32_t extent) {
  return saturate(static_cast<double>(origin) + axis_offset(fraction, extent));
}

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

}  // namespace

Point map_point(double x, double y, const ScreenRect& rect) {
  return {map_axis(x, rect.left, rect.width), map_axis(y, rect.top, rect.height)};
}

MonitorPoint map_on(double x, double y, const ScreenRect& rect) {
  return {axis_offset(x, rect.width), axis_offset(y, rect.height), rect};
}

int32_t wheel_step(double delta) {
  if (delta > 0) return -kWheelLines;
  if (delta < 0) return kWheelLines;
  return 0;
}

EventFlags modifier_flags(const KeyEvent& e) {
  EventFlags flags = 0;
  if (e.ctrl_key) flags |= kFlagControl;
  if (e.alt_key) flags |= kFlagAlternate;
  if (e.shift_key) flags |= kFlagShift;
  if (e.meta_key) flags |= kFlagCommand;
  return flags;
}

ButtonEvents button_events(std::string_view button) {
  if (button == "right") return {MouseEventType::kRightDown, MouseEventType::kRightUp, MouseButton::kRight};
  if (button == "middle") return {MouseEventType::kOtherDown, MouseEventType::kOtherUp, MouseButton::kCenter};
  return {MouseEventType::kLeftDown, MouseEventType::kLeftUp, MouseButton::kLeft};
}

std::optional<Held> pressed_by(const RemoteInputEvent& event) {
  if (const auto* e = std::get_if<MouseDown>(&event)) {
    return Held{Held::Kind::kButton, static_cast<uint16_t>(button_events(e->button).button)};
  }
  if (const auto* e = std::get_if<KeyDown>(&event)) {
    if (auto key = virtual_key_for(e->code)) return Held{Held::Kind::kKey, *key};
  }
  return std::nullopt;
}

std::optional<Held> released_by(const RemoteInputEvent& event) {
  if (const auto* e = std::get_if<MouseUp>(&event)) {
    return Held{Held::Kind::kButton, static_cast<uint16_t>(button_events(e->button).button)};
  }
  if (const auto* e = std::get_if<KeyUp>(&event)) {
    if (auto key = virtual_key_for(e->code)) return Held{Held::Kind::kKey, *key};
  }
  return std::nullopt;
}

void Injector::hold(Held held) {
  if (std::find(held_.begin(), held_.end(), held) == held_.end()) held_.push_back(held);
}

void Injector::let_go(Held held) { std::erase(held_, held); }

void Injector::release_held() {
  const std::vector<Held> held = std::exchange(held_, {});
  for (auto it = held.rbegin(); it != held.rend(); ++it) {
    std::unique_ptr<EventSource> source = system_.create_source();
    if (!source) continue;
    if (it->kind == Held::Kind::kButton) {
      (void)system_.release_button(*source, static_cast<MouseButton>(it->id));
    } else {
      (void)system_.release_key(*source, it->id);
    }
  }
}

MonitorPoint Injector::mapped(double x, double y, const std::optional<ScreenRect>& target) {
  if (target) return map_on(x, y, *target);
  const VirtualDesktopMetrics desktop = virtual_desktop_metrics(displays_);
  return map_on(x, y, ScreenRect{desktop.left, desktop.top, desktop.width, desktop.height});
}

Result<void> Injector::post_mouse(MouseEventType type, MouseButton button, const MonitorPoint& at) {
  std::unique_ptr<EventSource> source = system_.create_source();
  if (!source) return fail(kNoSourceError);
  if (!system_.post_mouse(*source, type, button, at)) return fail(kNoMouseEventError);
  return {};
}

bool Injector::hits_own_window(const MonitorPoint& at) {
  auto windows = system_.window_list();
  if (!windows) return false;
  // Window lists are in global display points.
  const double px = saturate(at.global_x());
  const double py = saturate(at.global_y());
  for (const WindowInfo& w : *windows) {
    if (!w.owner_pid || !w.bounds) continue;
    const WindowBounds& b = *w.bounds;
    // The front-most window under the point decides, whoever owns it.
    if (b.x <= px && px < b.x + b.width && b.y <= py && py < b.y + b.height) return *w.owner_pid == own_pid_;
  }
  return false;
}

Result<void> Injector::wheel(const MouseWheel& e, const std::optional<ScreenRect>& target) {
  const MonitorPoint at = mapped(e.x, e.y, target);
  if (auto moved = post_mouse(MouseEventType::kMoved, MouseButton::kLeft, at); !moved) return moved;
  if (hits_own_window(at)) return {};
  const int32_t vertical = wheel_step(e.delta_y);
  const int32_t horizontal = wheel_step(e.delta_x);
  if (vertical == 0 && horizontal == 0) return {};
  std::unique_ptr<EventSource> source = system_.create_source();
  if (!source) return fail(kNoSourceError);
  if (!system_.post_scroll(*source, vertical, horizontal)) return fail(kNoScrollEventError);
  return {};
}

Result<void> Injector::post_key(std::string_view code, bool down, EventFlags flags) {
  const std::optional<uint16_t> virtual_key = virtual_key_for(code);
  if (!virtual_key) return {};  // keys without a mapping are dropped quietly
  std::unique_ptr<EventSource> source = system_.create_source();
  if (!source) return fail(kNoSourceError);
  if (!system_.post_key(*source, *virtual_key, down, flags)) return fail(kNoKeyEventError);
  return {};
}

Result<void> Injector::type_text(std::string_view utf8, std::stop_token stop) {
  // Text events name key 0; the attached string is what counts.
  constexpr uint16_t kTextKey = 0;
  for (const std::u16string& chunk : text_chunks(utf8)) {
    if (stop.stop_requested()) return {};
    for (bool down : {true, false}) {
      std::unique_ptr<EventSource> source = system_.create_source();
      if (!source) return fail(kNoSourceError);
      if (!system_.post_unicode(*source, kTextKey, down, chunk, stop)) return fail(kNoKeyEventError);
    }
  }
  return {};
}

Result<void> Injector::inject(const RemoteInputEvent& event, std::optional<ScreenRect> target,
                              std::stop_token stop) {
  return std::visit(
      Overloaded{
          [&](const MouseMove& e) -> Result<void> {
            return post_mouse(MouseEventType::kMoved, MouseButton::kLeft, mapped(e.x, e.y, target));
          },
          [&](const MouseDown& e) -> Result<void> {
            const MonitorPoint at = mapped(e.x, e.y, target);
            if (auto moved = post_mouse(MouseEventType::kMoved, MouseButton::kLeft, at); !moved) return moved;
            if (hits_own_window(at)) return {};
            const ButtonEvents b = button_events(e.button);
            // Counted as held from the attempt on: a release too many does
            // no harm, a button left down does.
            hold({Held::Kind::kButton, static_cast<uint16_t>(b.button)});
            return post_mouse(b.down, b.button, at);
          },
          [&](const MouseUp& e) -> Result<void> {
            // No move and no window test: a release always goes out, so no
            // button stays held where its press was refused.
            const ButtonEvents b = button_events(e.button);
            Result<void> done = post_mouse(b.up, b.button, mapped(e.x, e.y, target));
            let_go({Held::Kind::kButton, static_cast<uint16_t>(b.button)});
            return done;
          },
          [&](const MouseWheel& e) -> Result<void> { return wheel(e, target); },
          [&](const KeyDown& e) -> Result<void> {
            if (auto held = pressed_by(event)) hold(*held);
            return post_key(e.code, true, modifier_flags(e));
          },
          [&](const KeyUp& e) -> Result<void> {
            Result<void> done = post_key(e.code, false, modifier_flags(e));
            if (auto held = released_by(event)) let_go(*held);
            return done;
          },
          [&](const Text& e) -> Result<void> { return type_text(e.text, stop); },
      },
      event);
}

}  // namespace palomir::input
