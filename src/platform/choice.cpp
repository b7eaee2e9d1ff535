#include <string>

#include "platform/platform.h"

namespace palomir::platform {

std::string_view name(Kind kind) { return kind == Kind::Wayland ? "wayland" : "x11"; }

Result<Choice> choose(const Environment& env) {
  auto value = [&env](const char* key) -> std::string {
    const char* v = env(key);
    return v != nullptr ? v : "";
  };
  if (const std::string forced = value("PALOMIR_PLATFORM"); !forced.empty()) {
    if (forced == "x11") return Choice{Kind::X11, "PALOMIR_PLATFORM=x11"};
    if (forced == "wayland") return Choice{Kind::Wayland, "PALOMIR_PLATFORM=wayland"};
    return fail("PALOMIR_PLATFORM은(는) x11 또는 wayland여야 합니다: " + forced);
  }
  if (value("XDG_SESSION_TYPE") == "wayland") return Choice{Kind::Wayland, "XDG_SESSION_TYPE=wayland"};
  if (!value("WAYLAND_DISPLAY").empty()) return Choice{Kind::Wayland, "WAYLAND_DISPLAY=" + value("WAYLAND_DISPLAY")};
  return Choice{Kind::X11, "Wayland 세션이 아님"};
}

}  // namespace palomir::platform
