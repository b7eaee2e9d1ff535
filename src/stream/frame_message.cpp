#include "stream/frame_message.h"

#include <algorithm>

namespace palomir::stream {
namespace {

inline uint8_t* put16(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
  return p + 2;
}

inline uint8_t* put32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
  p[2] = uint8_t(v >> 16);
  p[3] = uint8_t(v >> 24);
  return p + 4;
}

}  // namespace

std::vector<uint8_t> pack_message(uint32_t width, uint32_t height, uint8_t keyframe,
                                  std::span<const Tile> tiles) {
  if (tiles.empty() || tiles.size() > 65535) return {};
  size_t total = kMessageHeaderBytes;
  for (const auto& tile : tiles) total += kTileHeaderBytes + tile.jpeg.size();

  std::vector<uint8_t> message(total);
  uint8_t* p = message.data();
  *p++ = 'P';
  *p++ = 'L';
  *p++ = kMessageVersion;
  *p++ = keyframe;
  p = put16(p, width);
  p = put16(p, height);
  p = put16(p, uint32_t(tiles.size()));
  for (const auto& tile : tiles) {
    p = put16(p, tile.rect.x);
    p = put16(p, tile.rect.y);
    p = put16(p, tile.rect.w);
    p = put16(p, tile.rect.h);
    p = put32(p, uint32_t(tile.jpeg.size()));
    if (!tile.jpeg.empty()) {
      std::copy(tile.jpeg.begin(), tile.jpeg.end(), p);
      p += tile.jpeg.size();
    }
  }
  return message;
}

std::vector<std::vector<uint8_t>> pack_frame(std::span<const Tile> tiles, uint32_t width,
                                             uint32_t height, bool keyframe) {
  std::vector<std::vector<uint8_t>> messages;
  const uint8_t flag = keyframe ? 1 : 0;
  size_t batch_begin = 0;
  size_t running = kMessageHeaderBytes;
  for (size_t i = 0; i < tiles.size(); ++i) {
    const size_t record = kTileHeaderBytes + tiles[i].jpeg.size();
    if (i > batch_begin && running + record > kMaxMessageBytes) {
      messages.push_back(pack_message(width, height, flag, tiles.subspan(batch_begin, i - batch_begin)));
      batch_begin = i;
      running = kMessageHeaderBytes;
    }
    running += record;
  }
  if (batch_begin < tiles.size()) {
    messages.push_back(pack_message(width, height, flag, tiles.subspan(batch_begin)));
  }
  return messages;
}

}  // namespace palomir::stream
