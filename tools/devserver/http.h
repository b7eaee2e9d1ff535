#pragma once
// The little HTTP/1.1 the dev server needs: request heads, loopback checks,
// safe download names. One request per connection, answered and closed.
#include <cstddef>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"

namespace palomir::devserver {

inline constexpr std::size_t kMaxHeadBytes = 16 * 1024;

struct HttpRequest {
  std::string method;
  std::string path;   // percent-encoded, as sent, without the query
  std::string query;  // after '?', without it
  std::map<std::string, std::string> headers;  // names in lower case

  std::string header(const std::string& lower_name) const {
    auto it = headers.find(lower_name);
    return it == headers.end() ? std::string() : it->second;
  }
  bool is_websocket_upgrade() const;
};

// Length of the head including its blank line; nullopt while incomplete.
std::optional<std::size_t> head_length(std::string_view buffered);
Result<HttpRequest> parse_request_head(std::string_view head);

std::optional<std::string> percent_decode(std::string_view text);
// The first value of `key` in a query string, decoded ("+" is a space).
std::optional<std::string> query_value(std::string_view query, std::string_view key);

// Host header naming this machine's loopback (guards against DNS rebinding).
bool is_loopback_host(std::string_view host);
// Host header naming loopback or one of `names` (lower case, without a port;
// an IPv6 literal in brackets): the names this server is reached by.
bool is_served_host(std::string_view host, std::span<const std::string> names);
// The agent's pages are served from this origin.
inline constexpr std::string_view kAgentOrigin = "palomir://app";
// A WebSocket's Origin header: none (native clients), the agent's origin, or
// an http(s) page on loopback. Every other page may not drive the server.
bool is_allowed_origin(std::string_view origin);
// The same, and pages served from one of `names` (the viewer on a real server).
bool is_allowed_origin(std::string_view origin, std::span<const std::string> names);

std::string status_text(int status);
std::string response_head(int status, const std::vector<std::pair<std::string, std::string>>& headers,
                          std::size_t content_length);

// A percent-encoded file name of plain characters ([A-Za-z0-9._-], not
// starting with '.', at most `max_length`), decoded; nullopt for anything else.
std::optional<std::string> plain_file_name(std::string_view encoded, std::size_t max_length);
// "/downloads/NAME" with NAME one plain file name; nullopt for anything else.
std::optional<std::string> download_name(std::string_view path);
std::string content_type_for(std::string_view file_name);

}  // namespace palomir::devserver
