#include "commands/opener.h"

#include <array>
#include <cctype>
#include <string>

namespace palomir::commands {

bool page_may_open(std::string_view url) {
  static constexpr std::array<std::string_view, 4> kAllowed = {"http://", "https://", "mailto:", "tel:"};
  for (std::string_view prefix : kAllowed) {
    if (url.size() < prefix.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
      // Schemes are case-insensitive; the rest of the prefix is punctuation.
      if (std::tolower(static_cast<unsigned char>(url[i])) != prefix[i]) {
        same = false;
        break;
      }
    }
    if (same) return true;
  }
  return false;
}

Result<void> open_for_page(Opener& opener, std::string_view url) {
  if (!page_may_open(url)) return fail("열 수 없는 주소입니다: " + std::string(url));
  return opener.open(url);
}

}  // namespace palomir::commands
