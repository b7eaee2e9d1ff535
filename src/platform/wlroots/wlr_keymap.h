#pragma once
// The virtual keyboard's keymap: the customer's layout as xkbcommon builds
// it, and how a text's characters are typed on it. A character on a key of
// the layout is typed there (with Shift or AltGr as that key needs); one on
// no key is typed on a spare key code that a changed copy of the keymap
// gives it. Pure: xkbcommon only, no compositor.
#include <xkbcommon/xkbcommon.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "platform/share/keysyms.h"

namespace palomir::platform::wlroots {

// evdev codes (xkb key codes less 8).
inline constexpr uint32_t kEvdevLeftShift = 42;
inline constexpr uint32_t kEvdevRightAlt = 100;

struct Rmlvo {
  std::string rules, model, layout, variant, options;
};

// One key press that types a character.
struct Stroke {
  uint32_t evdev = 0;
  std::vector<uint32_t> modifiers;  // evdev codes held around it
};

class Keymap {
 public:
  // From a keymap's text (the seat's), or from names; empty names take
  // xkbcommon's defaults (XKB_DEFAULT_LAYOUT and the like, as the
  // compositor's own keyboards do).
  static Result<Keymap> from_text(const std::string& text);
  static Result<Keymap> from_names(const Rmlvo& names);

  // The keymap's text, as uploaded (xkbcommon's own form).
  const std::string& text() const { return text_; }
  xkb_keymap* get() const { return keymap_.get(); }
  std::string layout_name() const;

  // How to type `keysym` on the layout's first group, if a key gives it.
  std::optional<Stroke> stroke_for(uint32_t keysym) const;

  // A copy of this keymap with each keysym of `extra` on a spare key code
  // (none of the layout's keys), and the evdev code of each, in order.
  // Fails when there are not enough spare codes.
  struct Extended {
    std::string text;
    std::vector<uint32_t> evdev;
  };
  Result<Extended> with_extra(const std::vector<uint32_t>& extra) const;
  // How many keysyms with_extra() can place at once.
  size_t spare_codes() const { return spare_.size(); }

 private:
  struct Free {
    void operator()(xkb_context* c) const { xkb_context_unref(c); }
    void operator()(xkb_keymap* k) const { xkb_keymap_unref(k); }
  };
  static Result<Keymap> adopt(std::unique_ptr<xkb_context, Free> context, xkb_keymap* keymap);
  std::shared_ptr<xkb_context> context_;
  std::shared_ptr<xkb_keymap> keymap_;
  std::string text_;
  std::vector<uint32_t> spare_;  // xkb key codes with no symbols, highest first
};

using platform::keysyms_of;

}  // namespace palomir::platform::wlroots
