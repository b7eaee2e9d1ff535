#pragma once
// The update server's one endpoint, answered from a JSON file of the form
//   { "latest": "0.5.0", "minSupported": "0.4.0", "setup": { "url": "/downloads/x.dmg" },
//     "windows": { "setup": { "url": "/downloads/x-setup.exe" } } }
// Top-level fields serve macOS and Windows; a "macos" or "windows" object
// overrides them member by member. Linux is answered only when the file has
// a "linux" object (over the top-level fields, member by member). Without a file, the newest agent package
// in the downloads folder can be offered instead (offer_package).
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/result.h"

namespace palomir::devserver {

struct UpdateInfo {
  std::string latest;
  std::optional<std::string> min_supported;
  std::optional<std::string> setup_url;

  Json to_json() const;
};

struct UpdateConfig {
  UpdateInfo macos;
  UpdateInfo windows;
  // None: the file says nothing for Linux, and a Linux agent is told so.
  std::optional<UpdateInfo> linux;
};

// Up to date for an agent of `version`.
UpdateConfig default_update_config(std::string_view version);
Result<UpdateConfig> parse_update_config(std::string_view text);

// +1 when a is newer, -1 when older, 0 when major.minor.patch are equal; what
// follows the third number is ignored and a string not starting with three
// numbers counts as 0.0.0 (the agent's own rule).
int compare_versions(std::string_view a, std::string_view b);

// A Debian package of the agent, named as the build names it:
// "palomir-agent_<version>_<arch>.deb".
struct AgentPackage {
  std::string file_name;
  std::string version;
};
std::optional<AgentPackage> agent_package(std::string_view file_name);
// The newest agent package among a folder's file names; ties go to the
// first name in order.
std::optional<AgentPackage> newest_agent_package(const std::vector<std::string>& file_names);
// `config` with `package` offered from /downloads/ to Linux agents, with no
// minimum; the other platforms keep what `config` says.
UpdateConfig offer_package(UpdateConfig config, const AgentPackage& package);

struct HttpAnswer {
  int status;
  std::string body;  // JSON
};

// GET /api/agent/latest?platform=macos|windows|linux
HttpAnswer answer_latest(const UpdateConfig& config, std::string_view query);

}  // namespace palomir::devserver
