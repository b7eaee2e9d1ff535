// The frame channels' wire form: which requests open a channel, the response
// head, and the message prefix.
#include <gtest/gtest.h>

#include "frame_channel/channel_http.h"

using namespace palomir::frame_channel;

namespace {

std::string request(std::string_view line, std::string_view headers = "Host: 127.0.0.1:1\r\n") {
  return std::string(line) + "\r\n" + std::string(headers) + "\r\n";
}

}  // namespace

TEST(ChannelRequest, ReadsIdTokenAndOrigin) {
  const auto r = parse_channel_request(request(
      "GET /c/42?t=0a1b2c3d4e5f60718293a4b5c6d7e8f9 HTTP/1.1",
      "Host: 127.0.0.1:40001\r\nConnection: keep-alive\r\norigin:  palomir://app \r\nAccept: */*\r\n"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->id, 42u);
  EXPECT_EQ(r->token, "0a1b2c3d4e5f60718293a4b5c6d7e8f9");
  EXPECT_EQ(r->origin, "palomir://app");

  const auto bare = parse_channel_request(request("GET /c/1?t=ab HTTP/1.1"));
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->origin, "");  // refused later: no origin is not our origin
}

TEST(ChannelRequest, RefusesEverythingElse) {
  const std::string ok_headers = "Origin: palomir://app\r\n";
  const struct {
    const char* why;
    std::string head;
  } cases[] = {
      {"other method", request("POST /c/1?t=ab HTTP/1.1", ok_headers)},
      {"preflight", request("OPTIONS /c/1?t=ab HTTP/1.1", ok_headers)},
      {"other version", request("GET /c/1?t=ab HTTP/1.0", ok_headers)},
      {"other path", request("GET /x/1?t=ab HTTP/1.1", ok_headers)},
      {"no id", request("GET /c/?t=ab HTTP/1.1", ok_headers)},
      {"id not a number", request("GET /c/1a?t=ab HTTP/1.1", ok_headers)},
      {"signed id", request("GET /c/+1?t=ab HTTP/1.1", ok_headers)},
      {"id too large", request("GET /c/18446744073709551616?t=ab HTTP/1.1", ok_headers)},
      {"no token", request("GET /c/1 HTTP/1.1", ok_headers)},
      {"empty token", request("GET /c/1?t= HTTP/1.1", ok_headers)},
      {"other parameter", request("GET /c/1?t=ab&x=1 HTTP/1.1", ok_headers)},
      {"escaped token", request("GET /c/1?t=a%62 HTTP/1.1", ok_headers)},
      {"space in target", request("GET /c/1?t=ab x HTTP/1.1", ok_headers)},
      {"two origins", request("GET /c/1?t=ab HTTP/1.1", "Origin: palomir://app\r\nOrigin: http://evil.test\r\n")},
      {"header without colon", request("GET /c/1?t=ab HTTP/1.1", "Origin palomir://app\r\n")},
      {"space before colon", request("GET /c/1?t=ab HTTP/1.1", "Origin : palomir://app\r\n")},
      {"bare line feeds", "GET /c/1?t=ab HTTP/1.1\nOrigin: palomir://app\n\r\n\r\n"},
      {"unfinished head", "GET /c/1?t=ab HTTP/1.1\r\nOrigin: palomir://app\r\n"},
      {"empty", ""},
      {"too long", request("GET /c/1?t=ab HTTP/1.1", "X: " + std::string(kMaxChannelRequestHead, 'a') + "\r\n")},
  };
  for (const auto& c : cases) EXPECT_FALSE(parse_channel_request(c.head)) << c.why;
}

TEST(ChannelResponse, StreamsToTheOneOrigin) {
  EXPECT_EQ(channel_response_head("palomir://app"),
            "HTTP/1.1 200 OK\r\n"
            "Content-Type: application/octet-stream\r\n"
            "X-Content-Type-Options: nosniff\r\n"
            "Cache-Control: no-store\r\n"
            "Access-Control-Allow-Origin: palomir://app\r\n"
            "Connection: close\r\n\r\n");
  EXPECT_TRUE(kChannelRefusal.starts_with("HTTP/1.1 403 "));
}

TEST(ChannelWire, PrefixIsLittleEndianLength) {
  EXPECT_EQ(message_prefix(0), (std::array<uint8_t, 4>{0, 0, 0, 0}));
  EXPECT_EQ(message_prefix(98304), (std::array<uint8_t, 4>{0x00, 0x80, 0x01, 0x00}));
  EXPECT_EQ(message_prefix(0xA1B2C3D4u), (std::array<uint8_t, 4>{0xD4, 0xC3, 0xB2, 0xA1}));
}

TEST(ChannelWire, TokensCompareWhole) {
  EXPECT_TRUE(same_token("abc", "abc"));
  EXPECT_FALSE(same_token("abc", "abd"));
  EXPECT_FALSE(same_token("abc", "ab"));
  EXPECT_FALSE(same_token("", "a"));
}
