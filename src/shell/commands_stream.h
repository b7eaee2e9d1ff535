#pragma once
// start_capture, attach_frame_channel, stop_stream, frame_ack,
// request_keyframe and get_frame_metrics.
#include <memory>

#include "capture/clock.h"
#include "capture/frame_buffer.h"
#include "input/input_target.h"
#include "shell/command_table.h"
#include "shell/stream_control.h"

namespace palomir::shell {

// `frames` also gives the display list (its capture backend) for the
// monitor rectangle. `clock` paces the stream threads (null: the system's).
// The state must outlive the table; stream threads hold their own handles.
void register_stream_commands(CommandTable& table, capture::FrameBuffer frames, input::InputTarget& target,
                              std::shared_ptr<StreamControl> control,
                              std::shared_ptr<capture::Clock> clock = nullptr);

}  // namespace palomir::shell
