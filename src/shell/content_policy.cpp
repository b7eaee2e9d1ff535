#include "shell/content_policy.h"

namespace palomir::shell {

std::string origin_of(std::string_view url) {
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos || scheme_end == 0) return {};
  const auto host_end = url.find_first_of("/?#", scheme_end + 3);
  std::string_view origin = url.substr(0, host_end);
  if (origin.size() == scheme_end + 3) return {};
  return std::string(origin);
}

namespace {

// The same host under the other scheme of a pair (wss <-> https, ws <-> http).
std::string paired_origin(const std::string& origin) {
  auto swap = [&](std::string_view from, std::string_view to) -> std::string {
    if (origin.starts_with(from)) return std::string(to) + origin.substr(from.size());
    return {};
  };
  if (auto o = swap("wss://", "https://"); !o.empty()) return o;
  if (auto o = swap("ws://", "http://"); !o.empty()) return o;
  return {};
}

}  // namespace

std::string content_policy(std::string_view signaling_url, std::string_view update_base_url,
                           uint16_t channel_port) {
  std::string connect = "connect-src 'self'";
  auto add = [&](const std::string& source) {
    if (source.empty()) return;
    // Origins go in as written; a duplicate is harmless but noisy.
    if (connect.find(" " + source + " ") != std::string::npos ||
        connect.ends_with(" " + source)) {
      return;
    }
    connect += " " + source;
  };
  add("http://127.0.0.1:" + std::to_string(channel_port));  // frame channels
  const std::string signaling = origin_of(signaling_url);
  add(signaling);
  add(paired_origin(signaling));
  add(origin_of(update_base_url));
  for (const char* loopback : {"ws://127.0.0.1:43128", "ws://localhost:43128",
                               "http://127.0.0.1:43127", "http://localhost:43127"}) {
    add(loopback);
  }
  return "default-src 'self'; " + connect +
         "; img-src 'self' data: blob:; style-src 'self' 'unsafe-inline'; script-src 'self'; "
         "font-src 'self' data:";
}

}  // namespace palomir::shell
