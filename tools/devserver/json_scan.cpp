#include "json_scan.h"

#include "common/json.h"

namespace palomir::devserver {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

struct Scanner {
  std::string_view text;
  std::size_t pos = 0;

  void skip_space() {
    while (pos < text.size() && is_space(text[pos])) ++pos;
  }
  bool at(char c) const { return pos < text.size() && text[pos] == c; }

  // pos at the opening quote; leaves pos after the closing one.
  bool skip_string() {
    ++pos;
    while (pos < text.size()) {
      const char c = text[pos++];
      if (c == '"') return true;
      if (c == '\\') {
        if (pos >= text.size()) return false;
        ++pos;
      }
    }
    return false;
  }

  bool skip_value(int depth, int max_depth) {
    if (pos >= text.size()) return false;
    const char first = text[pos];
    if (first == '"') return skip_string();
    if (first == '{' || first == '[') {
      int level = depth + 1;
      if (level > max_depth) return false;
      ++pos;
      while (pos < text.size()) {
        const char c = text[pos];
        if (c == '"') {
          if (!skip_string()) return false;
          continue;
        }
        ++pos;
        if (c == '{' || c == '[') {
          if (++level > max_depth) return false;
        } else if (c == '}' || c == ']') {
          if (--level == depth) return true;
        }
      }
      return false;
    }
    const std::size_t start = pos;
    while (pos < text.size() && !is_space(text[pos]) && text[pos] != ',' && text[pos] != '}' &&
           text[pos] != ']') {
      ++pos;
    }
    return pos > start;
  }
};

}  // namespace

Result<std::vector<RawMember>> scan_object(std::string_view text, int max_depth) {
  Scanner s{text};
  std::vector<RawMember> members;
  s.skip_space();
  if (!s.at('{') || max_depth < 1) return fail("not an object");
  ++s.pos;
  s.skip_space();
  if (s.at('}')) {
    ++s.pos;
  } else {
    for (;;) {
      s.skip_space();
      if (!s.at('"')) return fail("member name expected");
      const std::size_t key_start = s.pos;
      if (!s.skip_string()) return fail("unterminated string");
      const std::string_view key_raw = text.substr(key_start, s.pos - key_start);
      std::string key;
      try {
        key = Json::parse(key_raw).get<std::string>();
      } catch (const Json::exception&) {
        return fail("bad member name");
      }
      s.skip_space();
      if (!s.at(':')) return fail("':' expected");
      ++s.pos;
      s.skip_space();
      const std::size_t value_start = s.pos;
      if (!s.skip_value(1, max_depth)) return fail("bad value or too deep");
      members.push_back({std::move(key), text.substr(value_start, s.pos - value_start)});
      s.skip_space();
      if (s.at(',')) {
        ++s.pos;
        continue;
      }
      if (s.at('}')) {
        ++s.pos;
        break;
      }
      return fail("',' or '}' expected");
    }
  }
  s.skip_space();
  if (s.pos != text.size()) return fail("text after the object");
  return members;
}

}  // namespace palomir::devserver
