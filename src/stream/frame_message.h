#pragma once
// Binary frame messages: a 10-byte header ("PL", version 1, keyframe flag,
// image width, image height, tile count) and tile records (x, y, w, h,
// JPEG length, JPEG). Integers are little-endian.
#include <cstdint>
#include <span>
#include <vector>

#include "stream/tile_streamer.h"

namespace palomir::stream {

inline constexpr size_t kMessageHeaderBytes = 10;
inline constexpr size_t kTileHeaderBytes = 12;
// Budget per message; only a single tile that alone is larger exceeds it.
inline constexpr size_t kMaxMessageBytes = 98304;
inline constexpr uint8_t kMessageVersion = 1;

// One message holding tiles in order, allocated at its exact length.
// Returns an empty vector when tiles is empty or holds more than 65535 tiles,
// which no message may carry.
std::vector<uint8_t> pack_message(uint32_t width, uint32_t height, uint8_t keyframe,
                                  std::span<const Tile> tiles);

// The messages of one frame: tiles in order, never split or dropped, packed
// greedily under kMaxMessageBytes. Empty when there are no tiles.
std::vector<std::vector<uint8_t>> pack_frame(std::span<const Tile> tiles, uint32_t width,
                                             uint32_t height, bool keyframe);

}  // namespace palomir::stream
