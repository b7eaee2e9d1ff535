#pragma once
// Whether the agent may see the screen and post input, and where it runs
// from. Every answer is computed afresh; nothing is cached.
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"

namespace palomir::permissions {

struct Permissions {
  bool screen = false;
  bool input = false;
  bool applicable = true;
  bool operator==(const Permissions&) const = default;
};

struct InstallState {
  bool translocated = false;
  bool in_applications = false;
  std::string path;
  bool operator==(const InstallState&) const = default;
};

// What the platform answers. None of these asks the user anything except
// request_screen_capture, which may.
class PermissionService {
 public:
  virtual ~PermissionService() = default;
  virtual bool screen_capture_granted() = 0;
  virtual bool request_screen_capture() = 0;
  virtual bool input_trusted() = 0;
  // The running executable's path as raw bytes; none when it cannot be found.
  virtual std::optional<std::string> executable_path() = 0;
};

Permissions query_permissions(PermissionService& service);
// The path rules: "/AppTranslocation/" anywhere, "/Applications/" as the
// first 14 bytes, both case-sensitive on the path made valid UTF-8.
InstallState install_state_for(const std::optional<std::string>& raw_path);

// Invalid UTF-8 sequences become U+FFFD, one per maximal invalid subpart.
std::string utf8_lossy(std::string_view bytes);

// readlink of /proc/self/exe.
std::optional<std::string> read_self_executable();

Json to_json(const Permissions& p);
Json to_json(const InstallState& s);

}  // namespace palomir::permissions
