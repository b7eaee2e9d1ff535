#pragma once
// start_capture, attach_frame_channel, stop_stream, frame_ack,
// request_keyframe and get_frame_metrics: a thin layer over the session.
#include "commands/command_table.h"
#include "stream/stream_session.h"

namespace palomir::commands {

// start_capture shares the monitor through the session, which keeps the
// record of it (stop_stream clears it). The session must outlive the table.
void register_stream_commands(CommandTable& table, stream::StreamSession& session);

}  // namespace palomir::commands
