#pragma once
// The desktop's own settings for the two permissions the agent asks for
// (seeing the screen, "screen"; posting input, "input"). Linux desktops have
// no common address for them: each desktop names its own settings program.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/child_reaper.h"
#include "common/result.h"

namespace palomir::commands {

class SettingsPanel {
 public:
  virtual ~SettingsPanel() = default;
  // `which` is "input" for input; anything else means the screen. The
  // error is the cause.
  virtual Result<void> open(std::string_view which) = 0;
};

// The program and arguments that show the panel on the desktop named by
// XDG_CURRENT_DESKTOP (a colon-separated list); none when the desktop has
// no such panel we know of.
std::optional<std::vector<std::string>> settings_command(std::string_view which, std::string_view current_desktop);

inline constexpr const char* kNoSettingsPanel = "이 데스크톱에는 화면 공유 설정 화면이 없습니다";

// Starts the desktop's program detached; the reaper waits for it.
class DesktopSettingsPanel : public SettingsPanel {
 public:
  DesktopSettingsPanel(ChildReaper* reaper, std::string current_desktop)
      : reaper_(reaper), current_desktop_(std::move(current_desktop)) {}
  Result<void> open(std::string_view which) override;

 private:
  ChildReaper* reaper_;
  std::string current_desktop_;
};

}  // namespace palomir::commands

