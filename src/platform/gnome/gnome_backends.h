#pragma once
// The agent's backends on GNOME's Wayland session, over mutter's own
// services (GnomeService): the monitor list, capture of one monitor's
// screen cast, input on the same remote-desktop session, and permissions.
#include <functional>
#include <memory>
#include <mutex>
#include <set>

#include "capture/grabber.h"
#include "input/input_system.h"
#include "permissions/permissions.h"
#include "platform/gnome/gnome_service.h"
#include "platform/share/evdev_input.h"

namespace palomir::platform::gnome {

// Display numbers stay with their connector for the agent's lifetime;
// bounds are global display points (origin at the primary's top-left).
class GnomeDisplays : public capture::DisplayService {
 public:
  explicit GnomeDisplays(std::shared_ptr<GnomeService> service) : service_(std::move(service)) {}
  int32_t active_display_list(uint32_t capacity, capture::DisplayId* displays, uint32_t* count) override;
  capture::DisplayId main_display() override;
  capture::DisplayBounds bounds(capture::DisplayId display) override;
  bool is_builtin(capture::DisplayId display) override;

 private:
  std::shared_ptr<GnomeService> service_;
};

class GnomeCaptureBackend : public capture::CaptureBackend {
 public:
  explicit GnomeCaptureBackend(std::shared_ptr<GnomeService> service);
  capture::DisplayService& displays() override { return displays_; }
  std::unique_ptr<capture::Grabber> open_grabber() override;
  capture::Clock& clock() override { return *clock_; }

 private:
  std::shared_ptr<GnomeService> service_;
  GnomeDisplays displays_;
  std::shared_ptr<capture::Clock> clock_;
};

class GnomeInputSystem : public input::InputSystem {
 public:
  // Whether the session's layout gives every keysym: mutter types a keysym
  // only from a key of the layout and silently drops any other.
  using LayoutCheck = std::function<std::optional<bool>(std::span<const uint32_t> keysyms)>;
  // `windows` lists the agent's own windows (through Xwayland) and
  // `layout_has` reads the layout (Xwayland's keymap is the seat's); either
  // may be empty.
  GnomeInputSystem(std::shared_ptr<GnomeService> service, std::shared_ptr<input::InputSystem> windows,
                   LayoutCheck layout_has = {});
  std::unique_ptr<input::EventSource> create_source() override;
  bool post_mouse(input::EventSource& source, input::MouseEventType type, input::MouseButton button,
                  const input::MonitorPoint& at) override;
  bool post_scroll(input::EventSource& source, int32_t vertical, int32_t horizontal) override;
  bool post_key(input::EventSource& source, uint16_t virtual_key, bool down, input::EventFlags flags) override;
  bool post_unicode(input::EventSource& source, uint16_t virtual_key, bool down, std::u16string_view text,
                    std::stop_token stop) override;
  bool release_button(input::EventSource& source, input::MouseButton button) override;
  bool release_key(input::EventSource& source, uint16_t virtual_key) override;
  std::optional<std::vector<input::WindowInfo>> window_list() override;

 private:
  std::shared_ptr<GnomeService> service_;
  std::shared_ptr<input::InputSystem> windows_;
  LayoutCheck layout_has_;
  std::mutex mutex_;
  std::set<uint32_t> held_keys_;  // evdev codes this system pressed and has not released
};

class GnomePermissions : public permissions::PermissionService {
 public:
  explicit GnomePermissions(std::shared_ptr<GnomeService> service) : service_(std::move(service)) {}
  bool screen_capture_granted() override { return service_->screen_cast_reachable(); }
  bool request_screen_capture() override { return service_->screen_cast_reachable(); }
  bool input_trusted() override { return service_->remote_desktop_reachable(); }
  std::optional<std::string> executable_path() override { return permissions::read_self_executable(); }

 private:
  std::shared_ptr<GnomeService> service_;
};

}  // namespace palomir::platform::gnome
