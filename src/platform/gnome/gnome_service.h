#pragma once
// mutter's services for the whole agent: one thread of our own runs their
// D-Bus side (signals are delivered there), keeps the monitor list fresh,
// and holds the one share at a time — a screen cast of one monitor linked to
// a remote-desktop session, so capture and input go to the same stream.
#include <QDBusConnection>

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
#include "platform/gnome/display_layout.h"
#include "platform/share/share_grabber.h"

namespace palomir::platform::gnome {

class RemoteSession;
class ServiceThread;

class Share : public FrameSource {
 public:
  ~Share();
  Share(const Share&) = delete;
  Share& operator=(const Share&) = delete;

  const std::string& connector() const override { return connector_; }
  ShareFrames& frames() override { return frames_; }

  // Input, posted in the stream's pixels. Fails once the share has ended.
  Result<void> pointer_motion(double x, double y);
  Result<void> pointer_button(uint32_t evdev_button, bool pressed);
  Result<void> pointer_axis_discrete(bool horizontal, int steps);
  Result<void> key_code(uint32_t evdev_code, bool pressed);
  Result<void> key_sym(uint32_t keysym, bool pressed);

 private:
  friend class GnomeService;
  Share(std::shared_ptr<ServiceThread> thread, std::string connector);
  void end(const std::string& why);
  Result<void> on_thread(const std::function<Result<void>(RemoteSession&)>& call);

  std::shared_ptr<ServiceThread> thread_;
  std::string connector_;
  ShareFrames frames_;
  // Made, used and dropped on the service thread only.
  std::unique_ptr<RemoteSession> session_;
  struct Consumer;
  std::unique_ptr<Consumer> consumer_;
};

class GnomeService : public ShareProvider {
 public:
  struct Options {
    // The bus mutter is on; the session bus when not connected.
    std::optional<QDBusConnection> bus;
    std::string pipewire_remote;  // PipeWire's socket; empty: the session's own
  };
  // Fails, with a text for the customer, when mutter's services are not there.
  static Result<std::shared_ptr<GnomeService>> start(Options options);
  ~GnomeService() override;

  // The monitors as mutter reported them last, primary first.
  std::vector<Monitor> monitors() const;
  // Each connector keeps one number for the agent's lifetime.
  uint32_t id_for(const std::string& connector);
  std::optional<Monitor> monitor_by_id(uint32_t id) const;

  // The share of `connector`: the running one, or a new one that replaces
  // any other. Waits for its first image.
  Result<std::shared_ptr<Share>> open_share(const std::string& connector);
  // The share running now, if any.
  std::shared_ptr<Share> current_share() const;

  std::optional<ShareMonitor> share_monitor(capture::DisplayId display) const override;
  Result<std::shared_ptr<FrameSource>> open_frames(const std::string& connector) override;

  bool screen_cast_reachable() const;
  bool remote_desktop_reachable() const;

 private:
  GnomeService() = default;
  void refresh_monitors();

  std::shared_ptr<ServiceThread> thread_;
  QDBusConnection bus_{QString()};
  std::string pipewire_remote_;
  struct Watch;
  std::unique_ptr<Watch> watch_;  // the service thread's

  mutable std::mutex mutex_;
  std::vector<Monitor> monitors_;
  std::map<std::string, uint32_t> ids_;
  std::weak_ptr<Share> current_;
  std::mutex open_mutex_;  // one share opened at a time
};

// Stream pixels of a point given relative to the monitor's top-left in
// points, kept inside the stream.
struct StreamPoint {
  double x = 0, y = 0;
};
StreamPoint to_stream(double x_points, double y_points, const Monitor& monitor, uint32_t stream_width,
                      uint32_t stream_height);

}  // namespace palomir::platform::gnome
