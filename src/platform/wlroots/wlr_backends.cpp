#include "platform/wlroots/wlr_backends.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "input/keys.h"
#include "platform/share/evdev_input.h"
#include "platform/wlroots/wlr_keymap.h"

namespace palomir::platform::wlroots {

using capture::DisplayId;
using capture::PixelRect;

// ---- displays ----

int32_t WlrDisplays::active_display_list(uint32_t capacity, DisplayId* displays, uint32_t* count) {
  const std::vector<Monitor> monitors = service_->monitors();
  if (count != nullptr) *count = static_cast<uint32_t>(monitors.size());
  for (uint32_t i = 0; displays != nullptr && i < capacity && i < monitors.size(); ++i)
    displays[i] = service_->id_for(monitors[i].connector);
  return 0;
}

DisplayId WlrDisplays::main_display() {
  const std::vector<Monitor> monitors = service_->monitors();
  return monitors.empty() ? 0 : service_->id_for(monitors.front().connector);
}

capture::DisplayBounds WlrDisplays::bounds(DisplayId display) {
  const std::optional<Monitor> m = service_->monitor_by_id(display);
  if (!m) return {};
  return {double(m->x), double(m->y), double(m->width), double(m->height)};
}

bool WlrDisplays::is_builtin(DisplayId display) {
  const std::optional<Monitor> m = service_->monitor_by_id(display);
  (void)m;
  // xdg-output does not say which output is a laptop's panel.
  return false;
}

// ---- capture ----

WlrCaptureBackend::WlrCaptureBackend(std::shared_ptr<WlrService> service)
    : service_(service), displays_(service), clock_(capture::steady_clock()) {}

std::unique_ptr<capture::Grabber> WlrCaptureBackend::open_grabber() {
  return make_share_grabber(service_);
}

// ---- input ----

namespace {

struct WlrSource : input::EventSource {};

}  // namespace

WlrInputSystem::WlrInputSystem(std::shared_ptr<WlrService> service, std::shared_ptr<input::InputSystem> windows)
    : service_(std::move(service)), windows_(std::move(windows)) {}

std::unique_ptr<input::EventSource> WlrInputSystem::create_source() {
  if (!service_->virtual_input_offered()) return nullptr;
  return std::make_unique<WlrSource>();
}

bool WlrInputSystem::post_mouse(input::EventSource&, input::MouseEventType type, input::MouseButton button,
                                const input::MonitorPoint& on) {
  std::shared_ptr<Share> share = service_->current_share();
  if (!share) return false;
  // The virtual pointer spans the shared output: a point off it lands on
  // its nearest edge.
  if (!share->pointer_motion(on.x, on.y, on.monitor.width, on.monitor.height)) return false;
  switch (type) {
    case input::MouseEventType::kMoved:
      return true;
    case input::MouseEventType::kLeftDown:
    case input::MouseEventType::kRightDown:
    case input::MouseEventType::kOtherDown:
      return bool(share->pointer_button(evdev_button(button), true));
    case input::MouseEventType::kLeftUp:
    case input::MouseEventType::kRightUp:
    case input::MouseEventType::kOtherUp:
      return bool(share->pointer_button(evdev_button(button), false));
  }
  return false;
}

bool WlrInputSystem::post_scroll(input::EventSource&, int32_t vertical, int32_t horizontal) {
  std::shared_ptr<Share> share = service_->current_share();
  if (!share) return false;
  // Ours: positive scrolls up or left; Wayland's axes grow down and right.
  if (vertical != 0 && !share->pointer_axis_discrete(false, -clamp_steps(vertical))) return false;
  if (horizontal != 0 && !share->pointer_axis_discrete(true, -clamp_steps(horizontal))) return false;
  return true;
}

bool WlrInputSystem::post_key(input::EventSource&, uint16_t virtual_key, bool down, input::EventFlags flags) {
  const input::KeyMapping* key = input::physical_key_for(virtual_key);
  if (key == nullptr) return false;
  std::shared_ptr<Share> share = service_->current_share();
  if (!share) return false;
  std::lock_guard lock(mutex_);
  // The key by its position; the uploaded layout gives it its meaning. The
  // event's own flags decide the modifiers around it.
  const ModifierPlan plan = plan_modifiers(flags, held_keys_, key->evdev);
  bool ok = true;
  for (uint32_t c : plan.release) ok = ok && share->key(c, false);
  for (uint32_t c : plan.press) ok = ok && share->key(c, true);
  const bool posted = ok && share->key(key->evdev, down);
  if (posted) {
    if (down) held_keys_.insert(key->evdev);
    else held_keys_.erase(key->evdev);
  }
  for (auto c = plan.press.rbegin(); c != plan.press.rend(); ++c) (void)share->key(*c, false);
  for (auto c = plan.release.rbegin(); c != plan.release.rend(); ++c) (void)share->key(*c, true);
  return posted;
}

bool WlrInputSystem::post_unicode(input::EventSource&, uint16_t, bool down, std::u16string_view text,
                                  std::stop_token stop) {
  if (!down) return true;
  std::shared_ptr<Share> share = service_->current_share();
  if (!share) return false;
  const std::vector<uint32_t> keysyms = keysyms_of(text);
  // A piece at a time, so a stop is heard within a long paste.
  constexpr size_t kPiece = 32;
  for (size_t i = 0; i < keysyms.size(); i += kPiece) {
    if (stop.stop_requested()) return true;
    const std::vector<uint32_t> piece(keysyms.begin() + i, keysyms.begin() + std::min(keysyms.size(), i + kPiece));
    if (auto typed = share->type_keysyms(piece); !typed) {
      std::fprintf(stderr, "input error: %s\n", typed.error().c_str());
      return false;
    }
  }
  return true;
}

bool WlrInputSystem::release_button(input::EventSource&, input::MouseButton button) {
  std::shared_ptr<Share> share = service_->current_share();
  return share && share->pointer_button(evdev_button(button), false);
}

bool WlrInputSystem::release_key(input::EventSource&, uint16_t virtual_key) {
  const input::KeyMapping* key = input::physical_key_for(virtual_key);
  if (key == nullptr) return false;
  std::shared_ptr<Share> share = service_->current_share();
  if (!share) return false;
  std::lock_guard lock(mutex_);
  held_keys_.erase(key->evdev);
  return bool(share->key(key->evdev, false));
}

std::optional<std::vector<input::WindowInfo>> WlrInputSystem::window_list() {
  // The agent's own windows are X clients on Xwayland, whose screen is the
  // compositor's layout.
  if (!windows_) return std::nullopt;
  return windows_->window_list();
}

}  // namespace palomir::platform::wlroots
