#pragma once
// start_capture, attach_frame_channel, stop_stream, frame_ack,
// request_keyframe and get_frame_metrics: a thin layer over the session.
#include "input/input_target.h"
#include "shell/command_table.h"
#include "stream/stream_session.h"

namespace palomir::shell {

// The session gives the display list (its capture backend) for the monitor
// rectangle. Both must outlive the table.
void register_stream_commands(CommandTable& table, stream::StreamSession& session, input::InputTarget& target);

}  // namespace palomir::shell
