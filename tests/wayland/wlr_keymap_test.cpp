// The virtual keyboard's keymap without a compositor: which key types a
// keysym under a layout, and the changed keymap that puts others on spare
// codes.
#include <gtest/gtest.h>

#include "platform/wlroots/wlr_keymap.h"

namespace palomir::platform::wlroots {
namespace {

// What the keymap text gives on `evdev` with `mods` held, as a client reads it.
uint32_t keysym_on(const std::string& text, uint32_t evdev, const std::vector<uint32_t>& mods) {
  xkb_context* ctx = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
  xkb_keymap* map = xkb_keymap_new_from_string(ctx, text.c_str(), XKB_KEYMAP_FORMAT_TEXT_V1, XKB_KEYMAP_COMPILE_NO_FLAGS);
  uint32_t sym = 0;
  if (map != nullptr) {
    xkb_state* state = xkb_state_new(map);
    for (uint32_t m : mods) xkb_state_update_key(state, m + 8, XKB_KEY_DOWN);
    sym = xkb_state_key_get_one_sym(state, evdev + 8);
    xkb_state_unref(state);
    xkb_keymap_unref(map);
  }
  xkb_context_unref(ctx);
  return sym;
}

TEST(WlrKeymap, KeysymsTypeOnTheLayoutsOwnKeysWithTheirModifiers) {
  const struct {
    std::string layout;
    uint32_t keysym;
    bool on_layout;
  } cases[] = {
      {"us", XKB_KEY_a, true},          {"us", XKB_KEY_at, true},     {"us", XKB_KEY_Return, true},
      {"us", XKB_KEY_eacute, false},    {"us", XKB_KEY_ssharp, false}, {"de", XKB_KEY_at, true},
      {"de", XKB_KEY_ssharp, true},     {"de", XKB_KEY_z, true},      {"de", XKB_KEY_EuroSign, true},
      {"de", 0x100ac00 /* 가 */, false}, {"de", 0x101f600 /* 😀 */, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.layout + " " + std::to_string(c.keysym));
    auto keymap = Keymap::from_names({.layout = c.layout});
    ASSERT_TRUE(keymap) << keymap.error();
    const std::optional<Stroke> stroke = keymap->stroke_for(c.keysym);
    ASSERT_EQ(stroke.has_value(), c.on_layout);
    if (stroke) EXPECT_EQ(keysym_on(keymap->text(), stroke->evdev, stroke->modifiers), c.keysym);
  }
  // German: z is where us has y, @ is AltGr+q.
  auto de = Keymap::from_names({.layout = "de"});
  ASSERT_TRUE(de);
  EXPECT_EQ(de->stroke_for(XKB_KEY_z)->evdev, 21u);
  EXPECT_EQ(de->stroke_for(XKB_KEY_at)->modifiers, std::vector<uint32_t>{kEvdevRightAlt});
}

TEST(WlrKeymap, ExtraKeysymsLandOnSpareCodesOfACompilableCopy) {
  auto keymap = Keymap::from_names({.layout = "us"});
  ASSERT_TRUE(keymap) << keymap.error();
  ASSERT_GE(keymap->spare_codes(), 8u);
  const std::vector<uint32_t> extra = {0x100d55c /* 한 */, 0x101f600 /* 😀 */, XKB_KEY_eacute};
  auto extended = keymap->with_extra(extra);
  ASSERT_TRUE(extended) << extended.error();
  ASSERT_EQ(extended->evdev.size(), 3u);
  for (size_t i = 0; i < extra.size(); ++i) {
    EXPECT_EQ(keysym_on(extended->text, extended->evdev[i], {}), extra[i]);
    // Spare: the customer's keymap has nothing there.
    EXPECT_EQ(keysym_on(keymap->text(), extended->evdev[i], {}), uint32_t{XKB_KEY_NoSymbol});
  }
  // The layout's own keys are untouched.
  EXPECT_EQ(keysym_on(extended->text, keymap->stroke_for(XKB_KEY_a)->evdev, {}), uint32_t{XKB_KEY_a});
  // More than there are spare codes: refused, not typed wrong.
  EXPECT_FALSE(keymap->with_extra(std::vector<uint32_t>(keymap->spare_codes() + 1, XKB_KEY_eacute)));
}

TEST(WlrKeymap, TextBecomesKeysymsWithPairsJoinedAndOneReturnPerLineBreak) {
  EXPECT_EQ(keysyms_of(u"a\r\nb\n\t"), (std::vector<uint32_t>{XKB_KEY_a, XKB_KEY_Return, XKB_KEY_b, XKB_KEY_Return, XKB_KEY_Tab}));
  EXPECT_EQ(keysyms_of(u"\U0001F600한"), (std::vector<uint32_t>{0x101f600, 0x100d55c}));
  EXPECT_EQ(keysyms_of(u"\xd800x"), (std::vector<uint32_t>{0x100fffd, XKB_KEY_x}));  // a lone surrogate
  EXPECT_EQ(keysyms_of(u"é"), (std::vector<uint32_t>{XKB_KEY_eacute}));
}

}  // namespace
}  // namespace palomir::platform::wlroots
