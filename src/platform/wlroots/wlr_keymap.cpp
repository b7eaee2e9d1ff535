#include "platform/wlroots/wlr_keymap.h"

#include <algorithm>

namespace palomir::platform::wlroots {

namespace {

constexpr char kNoKeymap[] = "키보드 배열을 읽지 못했습니다";

// Inserts `lines` before the end of the keymap section named `section`.
bool insert_in_section(std::string& text, const std::string& section, const std::string& lines) {
  const size_t start = text.find(section);
  if (start == std::string::npos) return false;
  const size_t end = text.find("\n};", start);
  if (end == std::string::npos) return false;
  text.insert(end + 1, lines);
  return true;
}

}  // namespace

Result<Keymap> Keymap::adopt(std::unique_ptr<xkb_context, Free> context, xkb_keymap* keymap) {
  if (keymap == nullptr) return fail(kNoKeymap);
  Keymap k;
  k.context_ = std::shared_ptr<xkb_context>(context.release(), Free{});
  k.keymap_ = std::shared_ptr<xkb_keymap>(keymap, Free{});
  char* text = xkb_keymap_get_as_string(keymap, XKB_KEYMAP_FORMAT_TEXT_V1);
  if (text == nullptr) return fail(kNoKeymap);
  k.text_ = text;
  free(text);
  // Spare codes: keys of the evdev range that the layout leaves empty. High
  // codes first: those no keyboard of the customer's sends.
  for (xkb_keycode_t code = std::min<xkb_keycode_t>(xkb_keymap_max_keycode(keymap), 255);
       code >= std::max<xkb_keycode_t>(xkb_keymap_min_keycode(keymap), 9); --code) {
    if (xkb_keymap_num_layouts_for_key(keymap, code) == 0) k.spare_.push_back(code);
  }
  return k;
}

Result<Keymap> Keymap::from_text(const std::string& text) {
  std::unique_ptr<xkb_context, Free> context(xkb_context_new(XKB_CONTEXT_NO_FLAGS));
  if (!context) return fail(kNoKeymap);
  xkb_keymap* keymap =
      xkb_keymap_new_from_buffer(context.get(), text.data(), text.size(), XKB_KEYMAP_FORMAT_TEXT_V1, XKB_KEYMAP_COMPILE_NO_FLAGS);
  return adopt(std::move(context), keymap);
}

Result<Keymap> Keymap::from_names(const Rmlvo& names) {
  std::unique_ptr<xkb_context, Free> context(xkb_context_new(XKB_CONTEXT_NO_FLAGS));
  if (!context) return fail(kNoKeymap);
  auto or_null = [](const std::string& s) { return s.empty() ? nullptr : s.c_str(); };
  const xkb_rule_names rmlvo{or_null(names.rules), or_null(names.model), or_null(names.layout), or_null(names.variant),
                             or_null(names.options)};
  xkb_keymap* keymap = xkb_keymap_new_from_names(context.get(), &rmlvo, XKB_KEYMAP_COMPILE_NO_FLAGS);
  return adopt(std::move(context), keymap);
}

std::string Keymap::layout_name() const {
  const char* name = xkb_keymap_layout_get_name(keymap_.get(), 0);
  return name != nullptr ? name : "";
}

std::optional<Stroke> Keymap::stroke_for(uint32_t keysym) const {
  xkb_keymap* map = keymap_.get();
  // What each modifier key sets, as this keymap says: AltGr is the level-3
  // shift on layouts that have one.
  auto mods_of = [&](uint32_t evdev) -> std::optional<xkb_mod_mask_t> {
    xkb_state* state = xkb_state_new(map);
    if (state == nullptr) return std::nullopt;
    xkb_state_update_key(state, evdev + 8, XKB_KEY_DOWN);
    const xkb_mod_mask_t mods = xkb_state_serialize_mods(state, XKB_STATE_MODS_EFFECTIVE);
    xkb_state_unref(state);
    return mods;
  };
  const std::optional<xkb_mod_mask_t> shift = mods_of(kEvdevLeftShift);
  const std::optional<xkb_mod_mask_t> altgr = mods_of(kEvdevRightAlt);
  std::optional<Stroke> best;
  for (xkb_keycode_t code = xkb_keymap_min_keycode(map); code <= xkb_keymap_max_keycode(map) && code <= 255; ++code) {
    if (code < 9 || xkb_keymap_num_layouts_for_key(map, code) == 0) continue;
    const xkb_level_index_t levels = xkb_keymap_num_levels_for_key(map, code, 0);
    for (xkb_level_index_t level = 0; level < levels; ++level) {
      const xkb_keysym_t* syms = nullptr;
      if (xkb_keymap_key_get_syms_by_level(map, code, 0, level, &syms) != 1 || syms[0] != keysym) continue;
      xkb_mod_mask_t masks[8];
      const size_t n = xkb_keymap_key_get_mods_for_level(map, code, 0, level, masks, 8);
      for (size_t i = 0; i < n; ++i) {
        // The mask must be one the modifier keys make exactly.
        std::optional<Stroke> s;
        if (masks[i] == 0) s = Stroke{code - 8, {}};
        else if (shift && masks[i] == *shift) s = Stroke{code - 8, {kEvdevLeftShift}};
        else if (altgr && *altgr != 0 && masks[i] == *altgr && altgr != shift) s = Stroke{code - 8, {kEvdevRightAlt}};
        else if (shift && altgr && *altgr != 0 && masks[i] == (*shift | *altgr))
          s = Stroke{code - 8, {kEvdevRightAlt, kEvdevLeftShift}};
        if (s && (!best || s->modifiers.size() < best->modifiers.size())) best = s;
      }
      if (best && best->modifiers.empty()) return best;
    }
  }
  return best;
}

Result<Keymap::Extended> Keymap::with_extra(const std::vector<uint32_t>& extra) const {
  if (extra.size() > spare_.size()) return fail("키보드 배열에 남는 키가 모자랍니다");
  Extended out;
  std::string names, symbols;
  for (size_t i = 0; i < extra.size(); ++i) {
    const xkb_keycode_t code = spare_[i];
    // A code without a name gets one of ours; a named one keeps its name.
    const char* have = xkb_keymap_key_get_name(keymap_.get(), code);
    std::string name;
    if (have != nullptr) {
      name = have;
    } else {
      name = "PAL" + std::to_string(i);
      names += "\t<" + name + "> = " + std::to_string(code) + ";\n";
    }
    char sym[64];
    if (xkb_keysym_get_name(extra[i], sym, sizeof sym) <= 0) return fail(kNoKeymap);
    symbols += "\tkey <" + name + "> { [ " + sym + " ] };\n";
    out.evdev.push_back(code - 8);
  }
  out.text = text_;
  if ((!names.empty() && !insert_in_section(out.text, "xkb_keycodes", names)) ||
      !insert_in_section(out.text, "xkb_symbols", symbols))
    return fail(kNoKeymap);
  return out;
}

}  // namespace palomir::platform::wlroots
