#include "commands/commands_stream.h"

namespace palomir::commands {

void register_stream_commands(CommandTable& table, stream::StreamSession& session) {
  table.add<uint32_t>("start_capture", {"monitorId"}, [&session](uint32_t monitor_id) -> Result<Json> {
    // An unknown monitor is shared as none and reported by the capture
    // thread, not here.
    session.start_capture(monitor_id);
    return nullptr;
  });

  table.add<std::shared_ptr<FrameChannel>>("attach_frame_channel", {"channel"},
                                           [&session](std::shared_ptr<FrameChannel> channel) -> Result<Json> {
                                             session.attach(std::move(channel));
                                             return nullptr;
                                           });

  table.add<>("stop_stream", {}, [&session]() -> Result<Json> {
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

}  // namespace palomir::commands
