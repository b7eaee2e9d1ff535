#pragma once
// Frame channels as page arguments: the page passes a channel reference,
// the shell resolves it to the channel's native end (stream/frame_channel.h).
#include <cstdint>
#include <memory>

#include "stream/frame_channel.h"

namespace palomir::frame_channel {

using stream::FrameChannel;

// Resolves the channel reference a page passed as an argument.
class ChannelLookup {
 public:
  virtual ~ChannelLookup() = default;
  virtual std::shared_ptr<FrameChannel> find(uint64_t id) = 0;
};

}  // namespace palomir::frame_channel
