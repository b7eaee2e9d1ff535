#pragma once
// The wire form of the frame channels. A page opens a channel with
//   GET /c/ID?t=TOKEN HTTP/1.1   (Origin: the page's origin)
// and the streamed response body is the channel: the preamble, then each
// message as a 4-byte little-endian length followed by that many bytes, until
// the connection ends.
// A streamed fetch body reaches the page far faster than WebSocket messages
// do in the web engine, and needs no re-encoding.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace palomir::frame_channel {

struct ChannelRequest {
  uint64_t id = 0;
  std::string token;
  std::string origin;  // empty when the request carries none
};

// Longest request head the server reads before refusing.
inline constexpr std::size_t kMaxChannelRequestHead = 8192;

// Parses a request head (everything up to and including the blank line).
// Nothing for anything but a GET of /c/ID?t=TOKEN over HTTP/1.1 with at most
// one Origin header.
std::optional<ChannelRequest> parse_channel_request(std::string_view head);

// Start of the streamed response that the page at `origin` may read.
std::string channel_response_head(std::string_view origin);

// First bytes of every body. The web engine answers the page's fetch only
// once body bytes arrive, and the first message may be a while coming.
inline constexpr std::string_view kChannelPreamble = "PLCH";

// Answer to a request that names no open channel of ours.
inline constexpr std::string_view kChannelRefusal =
    "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

// Compares tokens in time that depends only on their lengths.
bool same_token(std::string_view a, std::string_view b);

// The length prefix of a message of `size` bytes.
inline std::array<uint8_t, 4> message_prefix(uint32_t size) {
  return {static_cast<uint8_t>(size), static_cast<uint8_t>(size >> 8), static_cast<uint8_t>(size >> 16),
          static_cast<uint8_t>(size >> 24)};
}

}  // namespace palomir::frame_channel
