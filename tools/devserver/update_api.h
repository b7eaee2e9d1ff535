#pragma once
// The update server's one endpoint, answered from a JSON file of the form
//   { "latest": "0.5.0", "minSupported": "0.4.0", "setup": { "url": "/downloads/x.dmg" },
//     "windows": { "setup": { "url": "/downloads/x-setup.exe" } } }
// Top-level fields serve both platforms; a "macos" or "windows" object
// overrides them member by member.
#include <optional>
#include <string>
#include <string_view>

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
};

// Up to date for an agent of `version`.
UpdateConfig default_update_config(std::string_view version);
Result<UpdateConfig> parse_update_config(std::string_view text);

struct HttpAnswer {
  int status;
  std::string body;  // JSON
};

// GET /api/agent/latest?platform=macos|windows
HttpAnswer answer_latest(const UpdateConfig& config, std::string_view query);

}  // namespace palomir::devserver
