#pragma once
// The agent's backends on a wlroots compositor, over WlrService: the
// monitor list, capture of one output by screencopy, input through the
// share's virtual pointer and keyboard, and permissions (what the
// compositor offers).
#include <memory>
#include <mutex>
#include <set>

#include "capture/grabber.h"
#include "input/input_system.h"
#include "permissions/permissions.h"
#include "platform/wlroots/wlr_service.h"

namespace palomir::platform::wlroots {

// Display numbers stay with their connector for the agent's lifetime;
// bounds are global display points (origin at the main output's top-left).
class WlrDisplays : public capture::DisplayService {
 public:
  explicit WlrDisplays(std::shared_ptr<WlrService> service) : service_(std::move(service)) {}
  int32_t active_display_list(uint32_t capacity, capture::DisplayId* displays, uint32_t* count) override;
  capture::DisplayId main_display() override;
  capture::DisplayBounds bounds(capture::DisplayId display) override;
  bool is_builtin(capture::DisplayId display) override;

 private:
  std::shared_ptr<WlrService> service_;
};

class WlrCaptureBackend : public capture::CaptureBackend {
 public:
  explicit WlrCaptureBackend(std::shared_ptr<WlrService> service);
  capture::DisplayService& displays() override { return displays_; }
  std::unique_ptr<capture::Grabber> open_grabber() override;
  capture::Clock& clock() override { return *clock_; }

 private:
  std::shared_ptr<WlrService> service_;
  WlrDisplays displays_;
  std::shared_ptr<capture::Clock> clock_;
};

class WlrInputSystem : public input::InputSystem {
 public:
  // `windows` lists the agent's own windows (through Xwayland); may be null.
  WlrInputSystem(std::shared_ptr<WlrService> service, std::shared_ptr<input::InputSystem> windows);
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
  std::shared_ptr<WlrService> service_;
  std::shared_ptr<input::InputSystem> windows_;
  std::mutex mutex_;
  std::set<uint32_t> held_keys_;  // evdev codes this system pressed and has not released
};

class WlrPermissions : public permissions::PermissionService {
 public:
  explicit WlrPermissions(std::shared_ptr<WlrService> service) : service_(std::move(service)) {}
  bool screen_capture_granted() override { return service_->screencopy_offered(); }
  bool request_screen_capture() override { return service_->screencopy_offered(); }
  bool input_trusted() override { return service_->virtual_input_offered(); }
  std::optional<std::string> executable_path() override { return permissions::read_self_executable(); }

 private:
  std::shared_ptr<WlrService> service_;
};

}  // namespace palomir::platform::wlroots
