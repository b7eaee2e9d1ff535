#include "frame_channel/channel_http.h"

#include <charconv>

namespace palomir::frame_channel {
namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

bool plain_token(std::string_view token) {
  if (token.empty() || token.size() > 128) return false;
  for (char c : token) {
    const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!ok) return false;
  }
  return true;
}

// "/c/ID?t=TOKEN" with ID a decimal number.
bool parse_target(std::string_view target, ChannelRequest& out) {
  constexpr std::string_view kPrefix = "/c/";
  if (!target.starts_with(kPrefix)) return false;
  target.remove_prefix(kPrefix.size());
  const auto query = target.find("?t=");
  if (query == std::string_view::npos || query == 0) return false;
  const std::string_view id = target.substr(0, query);
  const std::string_view token = target.substr(query + 3);
  for (char c : id) {
    if (c < '0' || c > '9') return false;
  }
  const auto [end, ec] = std::from_chars(id.data(), id.data() + id.size(), out.id);
  if (ec != std::errc{} || end != id.data() + id.size()) return false;
  if (!plain_token(token)) return false;
  out.token = std::string(token);
  return true;
}

}  // namespace

std::optional<ChannelRequest> parse_channel_request(std::string_view head) {
  if (head.size() > kMaxChannelRequestHead || !head.ends_with("\r\n\r\n")) return std::nullopt;
  head.remove_suffix(2);  // the blank line; every line below ends in CRLF

  auto next_line = [&head]() -> std::optional<std::string_view> {
    const auto end = head.find("\r\n");
    if (end == std::string_view::npos) return std::nullopt;
    const std::string_view line = head.substr(0, end);
    head.remove_prefix(end + 2);
    return line;
  };

  const auto request_line = next_line();
  if (!request_line) return std::nullopt;
  constexpr std::string_view kMethod = "GET ";
  constexpr std::string_view kVersion = " HTTP/1.1";
  if (!request_line->starts_with(kMethod) || !request_line->ends_with(kVersion)) return std::nullopt;
  const std::string_view target =
      request_line->substr(kMethod.size(), request_line->size() - kMethod.size() - kVersion.size());
  ChannelRequest request;
  if (target.find(' ') != std::string_view::npos || !parse_target(target, request)) return std::nullopt;

  bool seen_origin = false;
  while (!head.empty()) {
    const auto line = next_line();
    if (!line) return std::nullopt;
    const auto colon = line->find(':');
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    const std::string_view name = line->substr(0, colon);
    if (name.find_first_of(" \t") != std::string_view::npos) return std::nullopt;
    if (equals_ignoring_case(name, "origin")) {
      if (seen_origin) return std::nullopt;
      seen_origin = true;
      request.origin = std::string(trim(line->substr(colon + 1)));
    }
  }
  return request;
}

std::string channel_response_head(std::string_view origin) {
  // No length and no chunking: the body runs until the connection closes.
  std::string head =
      "HTTP/1.1 200 OK\r\n"
      "Content-Type: application/octet-stream\r\n"
      "X-Content-Type-Options: nosniff\r\n"
      "Cache-Control: no-store\r\n"
      "Access-Control-Allow-Origin: ";
  head += origin;
  head += "\r\nConnection: close\r\n\r\n";
  return head;
}

bool same_token(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

}  // namespace palomir::frame_channel
