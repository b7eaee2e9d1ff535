#pragma once
// What the Wayland routes share: one share at a time streams one monitor
// into ShareFrames (the compositor's side writes, capture reads), and one
// grabber reads any such share. A route provides the monitors and opens
// shares; the grabber does the rest of the capture contract.
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "capture/damage.h"
#include "capture/grabber.h"
#include "common/result.h"

namespace palomir::platform {

// The newest image of a share's stream and what changed since it was last
// asked. Written by the route's own thread, read by capture and input.
struct ShareFrames {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<uint8_t> image;      // BGRX rows, width * 4 bytes each
  uint32_t width = 0, height = 0;  // stream pixels
  uint64_t count = 0;
  capture::Damage pending;  // stream pixels, since the last take
  bool interrupted = false;
  std::optional<std::string> ended;  // why the share can no longer give images
};

class FrameSource {
 public:
  virtual ~FrameSource() = default;
  virtual const std::string& connector() const = 0;
  virtual ShareFrames& frames() = 0;
};

// A monitor as the grabber needs it: its name and its size in points.
struct ShareMonitor {
  std::string connector;
  uint32_t width = 0, height = 0;
};

class ShareProvider {
 public:
  virtual ~ShareProvider() = default;
  virtual std::optional<ShareMonitor> share_monitor(capture::DisplayId display) const = 0;
  // The share of `connector`: the running one or a new one, with a first image.
  virtual Result<std::shared_ptr<FrameSource>> open_frames(const std::string& connector) = 0;
};

// Opens the monitor's share on first use and keeps it for its lifetime;
// renders at the monitor's size in points, reads changed parts where the
// stream's pixels are points, and says lost() once the share has ended.
std::unique_ptr<capture::Grabber> make_share_grabber(std::shared_ptr<ShareProvider> provider);

}  // namespace palomir::platform
