#include "platform/gnome/gnome_backends.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>

#include "input/keys.h"
#include "platform/gnome/remote_session.h"
#include "platform/share/keysyms.h"

namespace palomir::platform::gnome {

using capture::DisplayId;
using capture::PixelRect;

// ---- displays ----

int32_t GnomeDisplays::active_display_list(uint32_t capacity, DisplayId* displays, uint32_t* count) {
  const std::vector<Monitor> monitors = service_->monitors();
  if (count != nullptr) *count = static_cast<uint32_t>(monitors.size());
  for (uint32_t i = 0; displays != nullptr && i < capacity && i < monitors.size(); ++i)
    displays[i] = service_->id_for(monitors[i].connector);
  return 0;
}

DisplayId GnomeDisplays::main_display() {
  const std::vector<Monitor> monitors = service_->monitors();
  return monitors.empty() ? 0 : service_->id_for(monitors.front().connector);
}

capture::DisplayBounds GnomeDisplays::bounds(DisplayId display) {
  const std::optional<Monitor> m = service_->monitor_by_id(display);
  if (!m) return {};
  return {double(m->x), double(m->y), double(m->width), double(m->height)};
}

bool GnomeDisplays::is_builtin(DisplayId display) {
  const std::optional<Monitor> m = service_->monitor_by_id(display);
  return m && m->builtin;
}

// ---- capture ----

GnomeCaptureBackend::GnomeCaptureBackend(std::shared_ptr<GnomeService> service)
    : service_(service), displays_(service), clock_(capture::steady_clock()) {}

std::unique_ptr<capture::Grabber> GnomeCaptureBackend::open_grabber() {
  return make_share_grabber(service_);
}

// ---- input ----

namespace {

struct GnomeSource : input::EventSource {};

}  // namespace

GnomeInputSystem::GnomeInputSystem(std::shared_ptr<GnomeService> service, std::shared_ptr<input::InputSystem> windows,
                                   LayoutCheck layout_has)
    : service_(std::move(service)), windows_(std::move(windows)), layout_has_(std::move(layout_has)) {}

std::unique_ptr<input::EventSource> GnomeInputSystem::create_source() {
  if (!service_->remote_desktop_reachable()) return nullptr;
  return std::make_unique<GnomeSource>();
}

bool GnomeInputSystem::post_mouse(input::EventSource&, input::MouseEventType type, input::MouseButton button,
                                  const input::MonitorPoint& on) {
  std::shared_ptr<Share> share = service_->current_share();
  if (!share) return false;
  uint32_t width, height;
  {
    std::lock_guard lock(share->frames().mutex);
    width = share->frames().width;
    height = share->frames().height;
  }
  // Points on the monitor to the stream's pixels: the screen cast covers
  // only the shared monitor, so a point off it lands on its nearest edge.
  Monitor size;
  size.width = on.monitor.width;
  size.height = on.monitor.height;
  const StreamPoint at = to_stream(on.x, on.y, size, width, height);
  if (!share->pointer_motion(at.x, at.y)) return false;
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

bool GnomeInputSystem::post_scroll(input::EventSource&, int32_t vertical, int32_t horizontal) {
  std::shared_ptr<Share> share = service_->current_share();
  if (!share) return false;
  // Ours: positive scrolls up or left; Wayland's axes grow down and right.
  if (vertical != 0 && !share->pointer_axis_discrete(false, -clamp_steps(vertical))) return false;
  if (horizontal != 0 && !share->pointer_axis_discrete(true, -clamp_steps(horizontal))) return false;
  return true;
}

bool GnomeInputSystem::post_key(input::EventSource&, uint16_t virtual_key, bool down, input::EventFlags flags) {
  const input::KeyMapping* key = input::physical_key_for(virtual_key);
  if (key == nullptr) return false;
  std::shared_ptr<Share> share = service_->current_share();
  if (!share) return false;
  std::lock_guard lock(mutex_);
  // The key by its position; the customer's layout gives it its meaning.
  // The event's own flags decide the modifiers around it.
  const ModifierPlan plan = plan_modifiers(flags, held_keys_, key->evdev);
  bool ok = true;
  for (uint32_t c : plan.release) ok = ok && share->key_code(c, false);
  for (uint32_t c : plan.press) ok = ok && share->key_code(c, true);
  const bool posted = ok && share->key_code(key->evdev, down);
  if (posted) {
    if (down) held_keys_.insert(key->evdev);
    else held_keys_.erase(key->evdev);
  }
  for (auto c = plan.press.rbegin(); c != plan.press.rend(); ++c) (void)share->key_code(*c, false);
  for (auto c = plan.release.rbegin(); c != plan.release.rend(); ++c) (void)share->key_code(*c, true);
  return posted;
}

bool GnomeInputSystem::post_unicode(input::EventSource&, uint16_t, bool down, std::u16string_view text,
                                    std::stop_token stop) {
  if (!down) return true;
  std::shared_ptr<Share> share = service_->current_share();
  if (!share) return false;
  const std::vector<uint32_t> keysyms = keysyms_of(text);
  // A character mutter would drop fails the text before any of it is typed:
  // the supporter hears of it instead of seeing part of a word.
  if (layout_has_) {
    const std::optional<bool> typeable = layout_has_(keysyms);
    if (typeable && !*typeable) {
      std::fprintf(stderr, "input error: the session's keyboard layout lacks a character of the text\n");
      return false;
    }
  }
  for (uint32_t sym : keysyms) {
    if (stop.stop_requested()) return true;
    if (!share->key_sym(sym, true) || !share->key_sym(sym, false)) return false;
  }
  return true;
}

bool GnomeInputSystem::release_button(input::EventSource&, input::MouseButton button) {
  std::shared_ptr<Share> share = service_->current_share();
  return share && share->pointer_button(evdev_button(button), false);
}

bool GnomeInputSystem::release_key(input::EventSource&, uint16_t virtual_key) {
  const input::KeyMapping* key = input::physical_key_for(virtual_key);
  if (key == nullptr) return false;
  std::shared_ptr<Share> share = service_->current_share();
  if (!share) return false;
  std::lock_guard lock(mutex_);
  held_keys_.erase(key->evdev);
  return bool(share->key_code(key->evdev, false));
}

std::optional<std::vector<input::WindowInfo>> GnomeInputSystem::window_list() {
  // The agent's own windows are X clients on Xwayland, whose outputs mirror
  // mutter's monitors with the same primary: X's global points are ours.
  if (!windows_) return std::nullopt;
  return windows_->window_list();
}

}  // namespace palomir::platform::gnome
