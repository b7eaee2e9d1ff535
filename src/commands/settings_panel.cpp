#include "commands/settings_panel.h"

#include "commands/opener_xdg.h"

namespace palomir::commands {

std::optional<std::vector<std::string>> settings_command(std::string_view which, std::string_view current_desktop) {
  bool gnome = false;
  for (std::size_t start = 0; start <= current_desktop.size();) {
    const std::size_t end = std::min(current_desktop.find(':', start), current_desktop.size());
    if (current_desktop.substr(start, end - start) == "GNOME") gnome = true;
    start = end + 1;
  }
  if (!gnome) return std::nullopt;
  // Screen sharing and remote control are both granted on GNOME's sharing
  // panel; the privacy panel is where apps' access is listed.
  return std::vector<std::string>{"gnome-control-center", which == "input" ? "privacy" : "sharing"};
}

Result<void> DesktopSettingsPanel::open(std::string_view which) {
  auto command = settings_command(which, current_desktop_);
  if (!command) return fail(kNoSettingsPanel);
  return xdg::start_detached(*command, reaper_);
}

}  // namespace palomir::commands
