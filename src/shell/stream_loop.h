#pragma once
// The body of a stream thread: turns each new captured image into frame
// messages of changed JPEG tiles, one frame in flight at a time.
#include <chrono>
#include <cstdint>
#include <memory>

#include "capture/clock.h"
#include "capture/frame_buffer.h"
#include "shell/frame_channel.h"
#include "shell/stream_control.h"

namespace palomir::shell {

inline constexpr std::chrono::seconds kStartupWait{5};
inline constexpr std::chrono::milliseconds kStartupPoll{20};
inline constexpr std::chrono::milliseconds kAckPoll{2};
inline constexpr std::chrono::milliseconds kAckTimeout{600};
inline constexpr std::chrono::milliseconds kNoImagePoll{10};
inline constexpr std::chrono::milliseconds kSameImagePoll{4};
inline constexpr std::chrono::milliseconds kCongestionPause{60};
inline constexpr int kQuality = 62;
inline constexpr int kCongestedQuality = 42;

// Runs until `generation` is no longer the control's, the frame buffer turns
// inactive (or never becomes active within the start-up wait), or the
// channel refuses a message. Never touches the frame buffer's run.
void stream_loop(capture::FrameBuffer frames, std::shared_ptr<StreamControl> control,
                 std::shared_ptr<FrameChannel> channel, uint64_t generation,
                 std::shared_ptr<capture::Clock> clock);

// frame_ack's decrement: one less in flight, never below 0, and never
// overwriting a count the stream thread stored in the meantime.
void acknowledge_frame(StreamControl& control);

}  // namespace palomir::shell
