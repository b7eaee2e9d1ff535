#pragma once
// A wlroots compositor (sway, river, labwc, Hyprland) through its own
// protocols, on a Wayland connection of our own: the agent's toolkit may sit
// on Xwayland, so this connects to WAYLAND_DISPLAY itself. One thread owns
// the connection and every Wayland object; other threads hand it work and
// wait. Monitors come from wl_output + xdg-output, the one share at a time
// holds a screencopy of its output (frames on damage only) and the virtual
// pointer and keyboard that input goes through.
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "capture/damage.h"
#include "common/result.h"
#include "platform/share/share_grabber.h"
#include "platform/wlroots/wlr_keymap.h"

namespace palomir::platform::wlroots {

class Connection;
struct ShareObjects;

struct Monitor {
  std::string connector;      // xdg-output's name: "HEADLESS-1", "DP-2"
  int x = 0, y = 0;           // global display points, origin at the main monitor's top-left
  int width = 0, height = 0;  // points (the compositor's logical size)
  bool main = false;
};

class Share : public FrameSource {
 public:
  ~Share();
  Share(const Share&) = delete;
  Share& operator=(const Share&) = delete;

  const std::string& connector() const override { return connector_; }
  ShareFrames& frames() override { return frames_; }

  // Input. The pointer is placed in the output's own extent (points from
  // its top-left). Each fails once the share has ended.
  Result<void> pointer_motion(double x, double y, double width, double height);
  Result<void> pointer_button(uint32_t evdev_button, bool pressed);
  Result<void> pointer_axis_discrete(bool horizontal, int steps);
  Result<void> key(uint32_t evdev_code, bool pressed);
  // One character's keysym: on its key of the layout, or on a spare code of
  // a keymap changed for it and restored after.
  Result<void> type_keysyms(const std::vector<uint32_t>& keysyms);

 private:
  friend class WlrService;
  Share(std::shared_ptr<Connection> connection, std::string connector);
  std::shared_ptr<Connection> connection_;
  std::string connector_;
  ShareFrames frames_;
  std::unique_ptr<ShareObjects> objects_;  // the connection thread's
};

class WlrService : public ShareProvider {
 public:
  struct Options {
    std::string display;  // WAYLAND_DISPLAY's value (a name or a socket path); empty: the environment's
    // The keyboard layout for the virtual keyboard; unset: the seat's
    // keymap where the seat has a keyboard, else xkbcommon's defaults
    // (XKB_DEFAULT_LAYOUT and the like).
    std::optional<Rmlvo> layout;
  };
  // Fails, with a text for the customer, without a Wayland compositor or
  // one that offers neither screencopy nor virtual input.
  static Result<std::shared_ptr<WlrService>> start(Options options);
  ~WlrService() override;

  // The outputs, main first (the one at the layout's origin, else the
  // first announced).
  std::vector<Monitor> monitors() const;
  uint32_t id_for(const std::string& connector);
  std::optional<Monitor> monitor_by_id(uint32_t id) const;

  // The share of `connector`: the running one, or a new one that replaces
  // any other. Waits for its first image.
  Result<std::shared_ptr<Share>> open_share(const std::string& connector);
  std::shared_ptr<Share> current_share() const;

  std::optional<ShareMonitor> share_monitor(capture::DisplayId display) const override;
  Result<std::shared_ptr<FrameSource>> open_frames(const std::string& connector) override;

  bool screencopy_offered() const;
  bool virtual_input_offered() const;
  // The layout name of the keymap the virtual keyboard uploads.
  std::string layout_name() const;

 private:
  WlrService() = default;
  std::shared_ptr<Connection> connection_;
  mutable std::mutex mutex_;
  std::map<std::string, uint32_t> ids_;
  std::weak_ptr<Share> current_;
  std::mutex open_mutex_;
};

}  // namespace palomir::platform::wlroots
