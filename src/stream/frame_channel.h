#pragma once
// The native end of a page's Channel: an ordered pipe of binary messages
// from native code (the stream thread) to one page.
#include <cstdint>
#include <span>

namespace palomir::stream {

class FrameChannel {
 public:
  virtual ~FrameChannel() = default;
  // Queues one binary message for the page, in order, without waiting for
  // the page. False once the page or the channel is gone; a refused message
  // is not delivered.
  virtual bool send(std::span<const uint8_t> message) = 0;
};

}  // namespace palomir::stream
