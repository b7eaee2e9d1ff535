#include "shell/stream_loop.h"

#include <vector>

#include "stream/frame_message.h"
#include "stream/tile_streamer.h"

namespace palomir::shell {

void acknowledge_frame(StreamControl& control) {
  int64_t current = control.in_flight.load();
  while (current > 0 && !control.in_flight.compare_exchange_weak(current, current - 1)) {
  }
}

void stream_loop(capture::FrameBuffer frames, std::shared_ptr<StreamControl> control,
                 std::shared_ptr<FrameChannel> channel, uint64_t generation,
                 std::shared_ptr<capture::Clock> clock_handle) {
  capture::Clock& clock = *clock_handle;
  auto current = [&] { return control->generation.load() == generation; };

  capture::Clock::time_point last_send = clock.now();
  const capture::Clock::time_point deadline = last_send + kStartupWait;
  while (!frames.active() && clock.now() <= deadline && current()) clock.sleep_for(kStartupPoll);

  stream::TileStreamer streamer;
  std::vector<uint8_t> image;  // reused: copy_into does not allocate once the size is stable
  std::vector<stream::Tile> tiles;
  uint64_t last_seq = 0;

  for (;;) {
    if (!current()) return;
    if (!frames.active()) return;

    if (control->in_flight.load() > 0) {
      if (clock.now() - last_send <= kAckTimeout) {
        clock.sleep_for(kAckPoll);
        continue;
      }
      control->in_flight.store(0);  // the outstanding acknowledgements are given up
    }

    const bool congested = control->congested.load();
    if (control->keyframe_requested.exchange(false)) {
      streamer.reset();
      last_seq = 0;  // the current image goes out again, whole
    }

    // The stream polls far more often than images arrive: one already held is not copied again.
    const std::optional<capture::FrameInfo> info = frames.copy_into(image, last_seq);
    if (!info) {
      clock.sleep_for(kNoImagePoll);
      continue;
    }
    if (info->seq == last_seq) {
      clock.sleep_for(kSameImagePoll);
      continue;
    }
    const int quality = congested ? kCongestedQuality : kQuality;
    const uint32_t width = info->width, height = info->height;
    if (width == 0 || height == 0 || width > 65535 || height > 65535 ||
        image.size() != uint64_t{width} * 4 * height) {
      last_seq = info->seq;
      clock.sleep_for(kSameImagePoll);
      continue;
    }

    const stream::ScanResult scan = streamer.scan(image, width, height);
    tiles.clear();
    stream::encode_rects(image, width * 4, scan.rects, quality, streamer, tiles);
    const std::vector<std::vector<uint8_t>> messages = stream::pack_frame(tiles, width, height, scan.full_refresh);
    if (messages.empty()) {
      last_seq = info->seq;
      clock.sleep_for(kSameImagePoll);
      continue;
    }

    // Replaced while encoding: the count would land on the new stream's.
    if (!current()) return;
    control->in_flight.store(static_cast<int64_t>(messages.size()));
    last_send = clock.now();
    for (const std::vector<uint8_t>& message : messages) {
      if (!channel->send(message)) {
        // Stops streaming until the page attaches a channel again; a newer
        // stream that replaced this one in the meantime is left running.
        uint64_t expected = generation;
        control->generation.compare_exchange_strong(expected, generation + 1);
        return;
      }
    }
    if (congested) clock.sleep_for(kCongestionPause);
    last_seq = info->seq;
  }
}

}  // namespace palomir::shell
