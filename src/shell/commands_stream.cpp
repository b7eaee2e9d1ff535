#include "shell/commands_stream.h"

#include <algorithm>
#include <limits>

#include "capture/monitors.h"

namespace palomir::shell {
namespace {

int32_t to_int32(uint32_t size) {
  return static_cast<int32_t>(std::min<uint32_t>(size, std::numeric_limits<int32_t>::max()));
}

}  // namespace

void register_stream_commands(CommandTable& table, stream::StreamSession& session, input::InputTarget& target) {
  table.add<uint32_t>("start_capture", {"monitorId"}, [&session, &target](uint32_t monitor_id) -> Result<Json> {
    std::optional<input::ScreenRect> rect;
    if (auto r = capture::monitor_rect(session.backend().displays(), monitor_id)) {
      rect = input::ScreenRect{r->left, r->top, to_int32(r->width), to_int32(r->height)};
    }
    target.set(rect);
    // An unknown monitor is reported by the capture thread, not here.
    session.start_capture(monitor_id);
    return nullptr;
  });

  table.add<std::shared_ptr<FrameChannel>>("attach_frame_channel", {"channel"},
                                           [&session](std::shared_ptr<FrameChannel> channel) -> Result<Json> {
                                             session.attach(std::move(channel));
                                             return nullptr;
                                           });

  table.add<>("stop_stream", {}, [&session, &target]() -> Result<Json> {
    target.set(std::nullopt);
    session.stop();
    return nullptr;
  });

  table.add<bool>("frame_ack", {"congested"}, [&session](bool congested) -> Result<Json> {
    session.ack(congested);
    return nullptr;
  });

  table.add<>("request_keyframe", {}, [&session]() -> Result<Json> {
    session.request_keyframe();
    return nullptr;
  });

  table.add<>("get_frame_metrics", {}, [&session]() -> Result<Json> {
    const capture::FrameSize size = session.frames().size();
    return Json::array({size.width, size.height});
  });
}

}  // namespace palomir::shell
