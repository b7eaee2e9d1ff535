#pragma once
// The native end of a page's Channel: an ordered pipe of binary messages
// from native code (the stream thread) to one page.
#include <cstdint>
#include <memory>
#include <span>

namespace palomir::shell {

class FrameChannel {
 public:
  virtual ~FrameChannel() = default;
  // Queues one binary message for the page, in order. False once the page or
  // the channel is gone; a refused message is not delivered.
  virtual bool send(std::span<const uint8_t> message) = 0;
};

// Resolves the channel reference a page passed as an argument.
class ChannelLookup {
 public:
  virtual ~ChannelLookup() = default;
  virtual std::shared_ptr<FrameChannel> find(uint64_t id) = 0;
};

}  // namespace palomir::shell
