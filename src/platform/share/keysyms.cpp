#include "platform/share/keysyms.h"

#include <xkbcommon/xkbcommon.h>

namespace palomir::platform {

std::vector<uint32_t> keysyms_of(std::u16string_view text) {
  std::vector<uint32_t> out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char32_t c = text[i];
    if (c >= 0xd800 && c <= 0xdbff && i + 1 < text.size() && text[i + 1] >= 0xdc00 && text[i + 1] <= 0xdfff) {
      c = 0x10000 + ((c - 0xd800) << 10) + (text[i + 1] - 0xdc00);
      ++i;
    } else if (c >= 0xd800 && c <= 0xdfff) {
      c = 0xfffd;  // a lone surrogate
    }
    if (c == U'\r' && i + 1 < text.size() && text[i + 1] == u'\n') continue;  // one Return for CR LF
    // Line breaks and tabs in pasted text are keys, not characters.
    if (c == U'\n' || c == U'\r') out.push_back(XKB_KEY_Return);
    else if (c == U'\t') out.push_back(XKB_KEY_Tab);
    else out.push_back(xkb_utf32_to_keysym(c));
  }
  return out;
}

}  // namespace palomir::platform
