#pragma once
// Consumes one PipeWire video stream (a screen cast's node) on its own
// PipeWire thread: shared-memory buffers in BGRx or BGRA, each new image
// handed over with the rectangles that changed.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/result.h"

namespace palomir::platform::pipewire {

struct Rect {
  int x = 0, y = 0, width = 0, height = 0;
};

enum class PixelFormat { bgrx, bgra };

// Valid only during the callback: the pixels are PipeWire's buffer.
struct Frame {
  int width = 0;
  int height = 0;
  int stride = 0;  // bytes per row
  PixelFormat format = PixelFormat::bgrx;
  const uint8_t* pixels = nullptr;
  // What changed since the previous frame, inside the frame; the whole frame
  // when the compositor sends no damage.
  std::vector<Rect> damage;
  bool damage_from_compositor = false;
  uint64_t sequence = 0;  // counts delivered frames from 1
};

struct Callbacks {
  // On the PipeWire thread.
  std::function<void(const Frame&)> on_frame;
  // Once, on the PipeWire thread, when the stream ends or fails; the text
  // says why, for the log.
  std::function<void(const std::string&)> on_end;
};

class StreamConsumer {
 public:
  // Connects to the PipeWire daemon (`remote`: a socket path, or empty for
  // the session's own) and to node `node_id`.
  static Result<std::unique_ptr<StreamConsumer>> open(uint32_t node_id, Callbacks callbacks,
                                                      const std::string& remote = {});
  ~StreamConsumer();
  StreamConsumer(const StreamConsumer&) = delete;
  StreamConsumer& operator=(const StreamConsumer&) = delete;

  bool ended() const;

  struct Impl;

 private:
  explicit StreamConsumer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Damage regions clipped to the frame; empty or absent → the whole frame.
std::vector<Rect> clip_damage(const std::vector<Rect>& regions, int width, int height);

}  // namespace palomir::platform::pipewire
