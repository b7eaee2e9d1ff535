#include "shell/commands_stream.h"

#include <algorithm>
#include <limits>
#include <thread>

#include "capture/grabber.h"
#include "capture/monitors.h"
#include "shell/stream_loop.h"

namespace palomir::shell {
namespace {

int32_t to_int32(uint32_t size) {
  return static_cast<int32_t>(std::min<uint32_t>(size, std::numeric_limits<int32_t>::max()));
}

}  // namespace

void register_stream_commands(CommandTable& table, capture::FrameBuffer frames, input::InputTarget& target,
                              std::shared_ptr<StreamControl> control, std::shared_ptr<capture::Clock> clock) {
  if (!clock) clock = capture::steady_clock();

  table.add<uint32_t>("start_capture", {"monitorId"}, [frames, &target](uint32_t monitor_id) -> Result<Json> {
    std::optional<input::ScreenRect> rect;
    if (auto r = capture::monitor_rect(frames.backend().displays(), monitor_id)) {
      rect = input::ScreenRect{r->left, r->top, to_int32(r->width), to_int32(r->height)};
    }
    target.set(rect);
    // An unknown monitor is reported by the capture thread, not here.
    frames.start(monitor_id);
    return nullptr;
  });

  table.add<std::shared_ptr<FrameChannel>>(
      "attach_frame_channel", {"channel"},
      [frames, control, clock](std::shared_ptr<FrameChannel> channel) -> Result<Json> {
        const uint64_t generation = control->generation.fetch_add(1) + 1;
        control->in_flight.store(0);
        control->congested.store(false);
        control->keyframe_requested.store(true);
        std::thread(stream_loop, frames, control, std::move(channel), generation, clock).detach();
        return nullptr;
      });

  table.add<>("stop_stream", {}, [frames, control, &target]() -> Result<Json> {
    control->generation.fetch_add(1);
    control->in_flight.store(0);
    target.set(std::nullopt);
    frames.stop();
    return nullptr;
  });

  table.add<bool>("frame_ack", {"congested"}, [control](bool congested) -> Result<Json> {
    control->congested.store(congested);
    acknowledge_frame(*control);
    return nullptr;
  });

  table.add<>("request_keyframe", {}, [control]() -> Result<Json> {
    control->keyframe_requested.store(true);
    return nullptr;
  });

  table.add<>("get_frame_metrics", {}, [frames]() -> Result<Json> {
    const capture::FrameSize size = frames.size();
    return Json::array({size.width, size.height});
  });
}

}  // namespace palomir::shell
