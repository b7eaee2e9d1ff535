#include "cluster_wire.h"

#include <charconv>
#include <vector>

namespace palomir::devserver {

namespace {

std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start <= line.size()) {
    const std::size_t space = line.find(' ', start);
    const std::size_t end = space == std::string_view::npos ? line.size() : space;
    out.push_back(line.substr(start, end - start));
    if (space == std::string_view::npos) break;
    start = space + 1;
  }
  return out;
}

template <class T>
std::optional<T> number(std::string_view text) {
  T value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// A peer address as Qt writes it: IPv4, IPv6 (with a scope), IPv4-mapped.
bool is_address(std::string_view text) {
  if (text.empty() || text.size() > 64) return false;
  for (char c : text) {
    const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == ':' ||
                    c == '.' || c == '%' || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

bool is_instance_name(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  for (char c : name) {
    const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::string encode(const Envelope& e) {
  std::string out;
  out.reserve(e.text.size() + e.from.size() + e.address.size() + 32);
  out.push_back(static_cast<char>(e.op));
  out += ' ';
  out += e.from;
  out += ' ';
  out += std::to_string(e.conn);
  switch (e.op) {
    case Envelope::Op::Message:
      out += ' ';
      out += e.address;
      [[fallthrough]];
    case Envelope::Op::Send:
      out += '\n';
      out += e.text;
      break;
    case Envelope::Op::Close:
      out += ' ';
      out += std::to_string(e.close_code);
      break;
    case Envelope::Op::Gone:
      break;
  }
  return out;
}

std::optional<Envelope> decode(std::string_view payload) {
  const std::size_t newline = payload.find('\n');
  const std::string_view line = payload.substr(0, newline);
  const auto f = fields(line);
  if (f.size() < 3 || f[0].size() != 1 || !is_instance_name(f[1])) return std::nullopt;
  Envelope e;
  e.from = std::string(f[1]);
  const auto conn = number<ConnId>(f[2]);
  if (!conn) return std::nullopt;
  e.conn = *conn;
  const bool has_text = newline != std::string_view::npos;
  switch (f[0][0]) {
    case 'M':
      if (f.size() != 4 || !is_address(f[3]) || !has_text) return std::nullopt;
      e.op = Envelope::Op::Message;
      e.address = std::string(f[3]);
      break;
    case 'S':
      if (f.size() != 3 || !has_text) return std::nullopt;
      e.op = Envelope::Op::Send;
      break;
    case 'C':
      if (f.size() != 3 || has_text) return std::nullopt;
      e.op = Envelope::Op::Gone;
      break;
    case 'X': {
      if (f.size() != 4 || has_text) return std::nullopt;
      const auto code = number<uint16_t>(f[3]);
      if (!code) return std::nullopt;
      e.op = Envelope::Op::Close;
      e.close_code = *code;
      break;
    }
    default:
      return std::nullopt;
  }
  if (has_text) e.text = std::string(payload.substr(newline + 1));
  return e;
}

Result<RedisAddress> parse_redis_url(std::string_view url) {
  constexpr std::string_view kScheme = "redis://";
  if (!url.starts_with(kScheme)) return fail("the Redis URL must start with redis://");
  std::string_view rest = url.substr(kScheme.size());
  RedisAddress out;
  if (const auto slash = rest.find('/'); slash != std::string_view::npos) {
    const std::string_view db = rest.substr(slash + 1);
    if (!db.empty()) {
      const auto n = number<int>(db);
      if (!n || *n < 0) return fail("the Redis database must be a number");
      out.db = *n;
    }
    rest = rest.substr(0, slash);
  }
  if (const auto at = rest.rfind('@'); at != std::string_view::npos) {
    std::string_view user_info = rest.substr(0, at);
    // Only a password: ACL user names are not supported.
    if (!user_info.starts_with(':')) return fail("give the Redis password as redis://:PASSWORD@HOST");
    out.password = std::string(user_info.substr(1));
    rest = rest.substr(at + 1);
  }
  std::string_view host = rest;
  if (rest.starts_with('[')) {
    const auto close = rest.find(']');
    if (close == std::string_view::npos) return fail("unclosed [ in the Redis host");
    host = rest.substr(1, close - 1);
    rest = rest.substr(close + 1);
    if (!rest.empty() && !rest.starts_with(':')) return fail("bad Redis host");
  } else if (const auto colon = rest.rfind(':'); colon != std::string_view::npos) {
    host = rest.substr(0, colon);
    rest = rest.substr(colon);
  } else {
    rest = {};
  }
  if (!rest.empty()) {
    const auto port = number<int>(rest.substr(1));
    if (!port || *port <= 0 || *port > 65535) return fail("the Redis port must be a number from 1 to 65535");
    out.port = *port;
  }
  if (host.empty()) return fail("the Redis URL names no host");
  out.host = std::string(host);
  return out;
}

}  // namespace palomir::devserver
