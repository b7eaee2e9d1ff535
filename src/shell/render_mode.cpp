#include "shell/render_mode.h"

namespace palomir::shell {
namespace {

constexpr std::string_view kNoGpu = "--disable-gpu";

bool has_word(std::string_view text, std::string_view word) {
  constexpr std::string_view kSpace = " \t\n\r\f\v";
  while (!text.empty()) {
    const size_t start = text.find_first_not_of(kSpace);
    if (start == std::string_view::npos) return false;
    text.remove_prefix(start);
    const size_t end = text.find_first_of(kSpace);
    if (text.substr(0, end) == word) return true;
    if (end == std::string_view::npos) return false;
    text.remove_prefix(end);
  }
  return false;
}

}  // namespace

bool software_scene_graph(std::string_view chromium_flags, const std::vector<std::string_view>& args,
                          const char* quick_backend) {
  if (quick_backend != nullptr && *quick_backend != '\0') return false;
  if (has_word(chromium_flags, kNoGpu)) return true;
  for (std::string_view arg : args)
    if (arg == kNoGpu) return true;
  return false;
}

}  // namespace palomir::shell
