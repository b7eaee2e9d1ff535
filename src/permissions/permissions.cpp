#include "permissions/permissions.h"

#include <unistd.h>

#include <vector>

namespace palomir::permissions {

Permissions query_permissions(PermissionService& service) {
  Permissions p;
  p.screen = service.screen_capture_granted();
  p.input = service.input_trusted();
  p.applicable = true;
  return p;
}

InstallState install_state_for(const std::optional<std::string>& raw_path) {
  if (!raw_path) return {};
  InstallState s;
  s.path = utf8_lossy(*raw_path);
  s.translocated = s.path.find("/AppTranslocation/") != std::string::npos;
  s.in_applications = s.path.starts_with("/Applications/");
  return s;
}

std::string utf8_lossy(std::string_view in) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(in.size());
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(in[i]); };
  std::size_t i = 0;
  while (i < in.size()) {
    const unsigned char b0 = byte(i);
    if (b0 < 0x80) {
      out += static_cast<char>(b0);
      ++i;
      continue;
    }
    // Length and the allowed range of the second byte (Unicode table 3-7).
    std::size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
      len = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      len = 3;
      if (b0 == 0xE0) lo = 0xA0;
      if (b0 == 0xED) hi = 0x9F;  // no surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      len = 4;
      if (b0 == 0xF0) lo = 0x90;
      if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
    }
    if (len == 0) {
      out += kReplacement;
      ++i;
      continue;
    }
    // The maximal prefix of a valid sequence is replaced as one unit.
    std::size_t n = 1;
    while (n < len && i + n < in.size()) {
      const unsigned char b = byte(i + n);
      const bool ok = n == 1 ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xBF);
      if (!ok) break;
      ++n;
    }
    if (n == len) {
      out.append(in.substr(i, len));
    } else {
      out += kReplacement;
    }
    i += n;
  }
  return out;
}

std::optional<std::string> read_self_executable() {
  std::vector<char> buffer(4096);
  for (;;) {
    const ssize_t n = readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (n < 0) return std::nullopt;
    if (static_cast<std::size_t>(n) < buffer.size()) return std::string(buffer.data(), static_cast<std::size_t>(n));
    if (buffer.size() >= (1u << 20)) return std::nullopt;
    buffer.resize(buffer.size() * 2);
  }
}

Json to_json(const Permissions& p) {
  Json j = Json::object();
  j["screen"] = p.screen;
  j["input"] = p.input;
  j["applicable"] = p.applicable;
  return j;
}

Json to_json(const InstallState& s) {
  Json j = Json::object();
  j["translocated"] = s.translocated;
  j["in_applications"] = s.in_applications;
  j["path"] = s.path;
  return j;
}

}  // namespace palomir::permissions
