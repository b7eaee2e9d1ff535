#pragma once
// open_permission_settings, open_applications_folder, restart_app,
// get_permissions, request_screen_permission and get_install_state.
#include <functional>
#include <string_view>

#include "permissions/permissions.h"
#include "commands/command_table.h"
#include "commands/opener.h"
#include "commands/settings_panel.h"

namespace palomir::commands {

inline constexpr std::string_view kApplicationsFolder = "/Applications";

// `restart` replaces the process and does not come back (exec_fresh_instance
// in the app); restart_app never answers the page.
// `settings` shows the desktop's own settings for a permission.
void register_system_commands(CommandTable& table, Opener& opener, SettingsPanel& settings,
                              permissions::PermissionService& permissions, std::function<void()> restart);

}  // namespace palomir::commands
