#include "http.h"

#include <algorithm>
#include <cctype>

namespace palomir::devserver {

namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

bool has_token(std::string_view list, std::string_view token) {
  const std::string wanted = lower(token);
  std::size_t start = 0;
  while (start <= list.size()) {
    const std::size_t end = std::min(list.find(',', start), list.size());
    if (lower(trim(list.substr(start, end - start))) == wanted) return true;
    start = end + 1;
  }
  return false;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "host" or "host:port" with an optional bracketed IPv6 literal; the host part in lower case.
std::optional<std::string> host_part(std::string_view authority) {
  if (authority.empty()) return std::nullopt;
  std::string_view host;
  std::string_view rest;
  if (authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(0, close + 1);
    rest = authority.substr(close + 1);
  } else {
    const auto colon = authority.find(':');
    host = authority.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view() : authority.substr(colon);
  }
  if (!rest.empty()) {
    if (rest.front() != ':' || rest.size() < 2 || rest.size() > 6) return std::nullopt;
    for (char c : rest.substr(1)) {
      if (c < '0' || c > '9') return std::nullopt;
    }
  }
  return lower(host);
}

bool loopback_name(const std::string& host) {
  if (host == "localhost" || host == "[::1]") return true;
  // Any 127.x.y.z written as four plain decimal numbers.
  int parts = 0;
  std::size_t start = 0;
  while (start <= host.size()) {
    const std::size_t end = std::min(host.find('.', start), host.size());
    const std::string_view part = std::string_view(host).substr(start, end - start);
    if (part.empty() || part.size() > 3) return false;
    int value = 0;
    for (char c : part) {
      if (c < '0' || c > '9') return false;
      value = value * 10 + (c - '0');
    }
    if (value > 255 || (parts == 0 && value != 127)) return false;
    ++parts;
    start = end + 1;
  }
  return parts == 4;
}

}  // namespace

bool HttpRequest::is_websocket_upgrade() const {
  return has_token(header("upgrade"), "websocket") && has_token(header("connection"), "upgrade");
}

std::optional<std::size_t> head_length(std::string_view buffered) {
  const auto end = buffered.find("\r\n\r\n");
  if (end == std::string_view::npos) return std::nullopt;
  return end + 4;
}

Result<HttpRequest> parse_request_head(std::string_view head) {
  HttpRequest request;
  const auto line_end = head.find("\r\n");
  if (line_end == std::string_view::npos) return fail("no request line");
  const std::string_view line = head.substr(0, line_end);
  const auto sp1 = line.find(' ');
  const auto sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos) {
    return fail("bad request line");
  }
  request.method = std::string(line.substr(0, sp1));
  const std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  const std::string_view version = line.substr(sp2 + 1);
  if (request.method.empty() || !version.starts_with("HTTP/1.")) return fail("bad request line");
  if (target.empty() || target.front() != '/') return fail("bad target");
  const auto question = target.find('?');
  request.path = std::string(target.substr(0, question));
  if (question != std::string_view::npos) {
    const auto hash = target.find('#', question);
    request.query = std::string(target.substr(question + 1, hash - question - 1));
  }
  std::size_t pos = line_end + 2;
  while (pos < head.size()) {
    const auto end = head.find("\r\n", pos);
    if (end == std::string_view::npos || end == pos) break;
    const std::string_view field = head.substr(pos, end - pos);
    pos = end + 2;
    const auto colon = field.find(':');
    if (colon == std::string_view::npos || colon == 0) return fail("bad header");
    std::string name = lower(field.substr(0, colon));
    const std::string_view value = trim(field.substr(colon + 1));
    auto [it, inserted] = request.headers.emplace(name, std::string(value));
    if (!inserted) {
      // Two Host headers are ambiguous; other repeated fields are lists.
      if (name == "host") return fail("repeated Host");
      it->second += ", ";
      it->second += value;
    }
  }
  return request;
}

std::optional<std::string> percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    if (i + 2 >= text.size()) return std::nullopt;
    const int hi = hex_value(text[i + 1]);
    const int lo = hex_value(text[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

std::optional<std::string> query_value(std::string_view query, std::string_view key) {
  std::size_t start = 0;
  while (start <= query.size()) {
    const std::size_t end = std::min(query.find('&', start), query.size());
    const std::string_view pair = query.substr(start, end - start);
    const auto eq = pair.find('=');
    std::string name(pair.substr(0, eq));
    std::string value(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    std::replace(name.begin(), name.end(), '+', ' ');
    std::replace(value.begin(), value.end(), '+', ' ');
    if (auto decoded = percent_decode(name); decoded && *decoded == key) return percent_decode(value);
    start = end + 1;
  }
  return std::nullopt;
}

bool is_loopback_host(std::string_view host) { return is_served_host(host, {}); }

bool is_served_host(std::string_view host, std::span<const std::string> names) {
  auto name = host_part(trim(host));
  return name && (loopback_name(*name) || std::find(names.begin(), names.end(), *name) != names.end());
}

bool is_allowed_origin(std::string_view origin) { return is_allowed_origin(origin, {}); }

bool is_allowed_origin(std::string_view origin, std::span<const std::string> names) {
  origin = trim(origin);
  // Native clients send none.
  if (origin.empty()) return true;
  const std::string text = lower(origin);
  for (std::string_view scheme : {"http://", "https://"}) {
    if (text.starts_with(scheme)) {
      const std::string_view authority = std::string_view(text).substr(scheme.size());
      if (authority.find('/') != std::string_view::npos) return false;
      auto name = host_part(authority);
      return name && (loopback_name(*name) || std::find(names.begin(), names.end(), *name) != names.end());
    }
  }
  // The agent's own pages. Opaque origins ("null": sandboxed frames, data
  // and file URLs) and other apps' schemes (extensions) may be anyone.
  return text == kAgentOrigin;
}

std::string status_text(int status) {
  switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 421: return "Misdirected Request";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    default: return "Status";
  }
}

std::string response_head(int status, const std::vector<std::pair<std::string, std::string>>& headers,
                          std::size_t content_length) {
  std::string head = "HTTP/1.1 " + std::to_string(status) + " " + status_text(status) + "\r\n";
  for (const auto& [name, value] : headers) head += name + ": " + value + "\r\n";
  head += "Content-Length: " + std::to_string(content_length) + "\r\n";
  head += "Connection: close\r\n\r\n";
  return head;
}

std::optional<std::string> plain_file_name(std::string_view encoded, std::size_t max_length) {
  auto name = percent_decode(encoded);
  if (!name || name->empty() || name->size() > max_length || name->front() == '.') return std::nullopt;
  for (char c : *name) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '.' || c == '-' || c == '_';
    if (!plain) return std::nullopt;
  }
  return name;
}

std::optional<std::string> download_name(std::string_view path) {
  constexpr std::string_view kPrefix = "/downloads/";
  if (!path.starts_with(kPrefix)) return std::nullopt;
  return plain_file_name(path.substr(kPrefix.size()), 255);
}

std::string content_type_for(std::string_view file_name) {
  const std::string name = lower(file_name);
  auto ends = [&](std::string_view suffix) { return name.ends_with(suffix); };
  if (ends(".html")) return "text/html; charset=utf-8";
  if (ends(".js") || ends(".mjs")) return "text/javascript; charset=utf-8";
  if (ends(".css")) return "text/css; charset=utf-8";
  if (ends(".json")) return "application/json; charset=utf-8";
  if (ends(".svg")) return "image/svg+xml";
  if (ends(".png")) return "image/png";
  if (ends(".ico")) return "image/x-icon";
  if (ends(".txt")) return "text/plain; charset=utf-8";
  if (ends(".dmg")) return "application/x-apple-diskimage";
  if (ends(".deb")) return "application/vnd.debian.binary-package";
  return "application/octet-stream";
}

}  // namespace palomir::devserver
