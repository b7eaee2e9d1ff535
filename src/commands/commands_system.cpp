#include "commands/commands_system.h"

#include <string>

namespace palomir::commands {

void register_system_commands(CommandTable& table, Opener& opener, SettingsPanel& settings,
                              permissions::PermissionService& permissions, std::function<void()> restart) {
  table.add<std::string>("open_permission_settings", {"which"}, [&settings](const std::string& which) -> Result<Json> {
    // Only exactly "input" means the input permission; anything else is the
    // screen's.
    if (auto r = settings.open(which == "input" ? "input" : "screen"); !r) {
      return fail("설정을 열지 못했습니다: " + r.error());
    }
    return nullptr;
  });
  table.add<>("open_applications_folder", {}, [&opener]() -> Result<Json> {
    if (auto r = opener.open(kApplicationsFolder); !r) return fail("폴더를 열지 못했습니다: " + r.error());
    return nullptr;
  });
  table.add<>("restart_app", {}, [restart = std::move(restart)]() -> Result<Json> {
    restart();
    return nullptr;  // only reached with a restart that does not replace the process (tests)
  });
  table.add<>("get_permissions", {}, [&permissions]() -> Result<Json> {
    return permissions::to_json(permissions::query_permissions(permissions));
  });
  table.add<>("request_screen_permission", {}, [&permissions]() -> Result<Json> {
    return permissions.request_screen_capture();
  });
  table.add<>("get_install_state", {}, [&permissions]() -> Result<Json> {
    return permissions::to_json(permissions::install_state_for(permissions.executable_path()));
  });
}

}  // namespace palomir::commands
