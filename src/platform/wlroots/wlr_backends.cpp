#include "platform/wlroots/wlr_backends.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "input/keys.h"
#include "platform/gnome/gnome_backends.h"
#include "platform/gnome/remote_session.h"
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

namespace {

class WlrGrabber : public capture::Grabber {
 public:
  explicit WlrGrabber(std::shared_ptr<WlrService> service) : service_(std::move(service)) {}

  std::optional<capture::GrabSize> grab(DisplayId display, std::vector<uint8_t>& out) override {
    const std::optional<Monitor> monitor = service_->monitor_by_id(display);
    if (!monitor) return std::nullopt;
    Share* share = ensure(*monitor);
    if (share == nullptr) return std::nullopt;
    const capture::GrabSize size{static_cast<uint32_t>(monitor->width), static_cast<uint32_t>(monitor->height)};
    if (size.width == 0 || size.height == 0) {
      out.clear();
      return size;
    }
    ShareFrames& f = share->frames();
    std::lock_guard lock(f.mutex);
    if (f.ended) {
      lost_ = *f.ended;
      return std::nullopt;
    }
    capture::render_bgrx(f.image, f.width, f.height, size_t{f.width} * 4, size.width, size.height, out);
    // The image holds every change so far.
    f.pending.clear();
    return size;
  }

  void changes(DisplayId display, capture::Damage& changes, bool wait) override {
    const std::optional<Monitor> monitor = service_->monitor_by_id(display);
    Share* share = monitor ? ensure(*monitor) : nullptr;
    if (share == nullptr) {
      changes.set_whole();
      return;
    }
    ShareFrames& f = share->frames();
    std::unique_lock lock(f.mutex);
    if (wait) f.changed.wait(lock, [&] { return !f.pending.empty() || f.interrupted || f.ended; });
    f.interrupted = false;
    if (f.ended) {
      changes.set_whole();
      return;
    }
    // Damage is in the stream's pixels; where they are not the monitor's
    // points, say "everything" and let the whole grab scale.
    if (f.pending.whole() || f.width != uint32_t(monitor->width) || f.height != uint32_t(monitor->height)) {
      if (!f.pending.empty()) changes.set_whole();
    } else {
      for (const PixelRect& r : f.pending.rects()) changes.add(r);
    }
    f.pending.clear();
  }

  bool read_rects(DisplayId display, capture::GrabSize size, std::span<const PixelRect> rects) override {
    read_.clear();
    const std::optional<Monitor> monitor = service_->monitor_by_id(display);
    if (!monitor || share_ == nullptr || share_->connector() != monitor->connector) return false;
    ShareFrames& f = share_->frames();
    std::lock_guard lock(f.mutex);
    if (f.ended || f.width != size.width || f.height != size.height || f.width != uint32_t(monitor->width) ||
        f.height != uint32_t(monitor->height))
      return false;
    for (const PixelRect& r : rects) {
      if (uint64_t{r.x} + r.w > size.width || uint64_t{r.y} + r.h > size.height) return false;
      Piece piece{r, {}};
      piece.bytes.resize(size_t{r.w} * 4 * r.h);
      for (uint32_t y = 0; y < r.h; ++y)
        std::memcpy(piece.bytes.data() + size_t{y} * r.w * 4, f.image.data() + (size_t{r.y} + y) * f.width * 4 + size_t{r.x} * 4,
                    size_t{r.w} * 4);
      read_.push_back(std::move(piece));
    }
    read_width_ = size.width;
    return true;
  }

  void place_rects(std::span<uint8_t> image) override {
    for (const Piece& p : read_)
      for (uint32_t y = 0; y < p.rect.h; ++y)
        std::memcpy(image.data() + (size_t{p.rect.y} + y) * read_width_ * 4 + size_t{p.rect.x} * 4,
                    p.bytes.data() + size_t{y} * p.rect.w * 4, size_t{p.rect.w} * 4);
    read_.clear();
  }

  void interrupt() override {
    std::shared_ptr<Share> share;
    {
      std::lock_guard lock(mutex_);
      share = share_;
      if (!share) interrupted_ = true;
    }
    if (share) {
      {
        std::lock_guard lock(share->frames().mutex);
        share->frames().interrupted = true;
      }
      share->frames().changed.notify_all();
    }
  }

  std::optional<std::string> lost() override {
    if (lost_.empty()) return std::nullopt;
    return lost_;
  }

 private:
  struct Piece {
    PixelRect rect;
    std::vector<uint8_t> bytes;
  };

  // The share of `monitor`, opened on first use.
  Share* ensure(const Monitor& monitor) {
    if (share_ && share_->connector() == monitor.connector) return share_.get();
    auto opened = service_->open_share(monitor.connector);
    if (!opened) {
      lost_ = opened.error();
      return nullptr;
    }
    bool interrupted;
    {
      std::lock_guard lock(mutex_);
      share_ = std::move(*opened);
      interrupted = interrupted_;
      interrupted_ = false;
    }
    if (interrupted) interrupt();
    return share_.get();
  }

  std::shared_ptr<WlrService> service_;
  std::mutex mutex_;  // share_ against interrupt()
  std::shared_ptr<Share> share_;
  bool interrupted_ = false;  // asked before any share existed
  std::string lost_;
  std::vector<Piece> read_;
  uint32_t read_width_ = 0;
};

}  // namespace

WlrCaptureBackend::WlrCaptureBackend(std::shared_ptr<WlrService> service)
    : service_(service), displays_(service), clock_(capture::steady_clock()) {}

std::unique_ptr<capture::Grabber> WlrCaptureBackend::open_grabber() {
  return std::make_unique<WlrGrabber>(service_);
}

// ---- input ----

namespace {

struct WlrSource : input::EventSource {};

uint32_t evdev_button(input::MouseButton b) {
  switch (b) {
    case input::MouseButton::kRight:
      return gnome::kButtonRight;
    case input::MouseButton::kCenter:
      return gnome::kButtonMiddle;
    case input::MouseButton::kLeft:
      break;
  }
  return gnome::kButtonLeft;
}

int clamp_steps(int32_t v) { return static_cast<int>(std::clamp<int64_t>(v, -100, 100)); }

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
  const gnome::ModifierPlan plan = gnome::plan_modifiers(flags, held_keys_, key->evdev);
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
