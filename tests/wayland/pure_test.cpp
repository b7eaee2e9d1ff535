// Small pure pieces of the GNOME backends.
#include <gtest/gtest.h>

#include "platform/gnome/remote_session.h"
#include "platform/pipewire/stream_consumer.h"

namespace palomir::platform {
namespace {

TEST(KeysymFor, LatinOneAsIsTheRestAsUnicodeKeysyms) {
  const struct {
    char32_t c;
    uint32_t keysym;
  } cases[] = {{U'a', 0x61}, {U'~', 0x7e}, {U' ', 0x20}, {U'é', 0xe9}, {U'\u00a0', 0xa0},
               {U'한', 0x100d55c}, {U'😀', 0x101f600}, {U'€', 0x10020ac}, {U'\n', 0xff0d}, {U'\r', 0xff0d}, {U'\t', 0xff09}};
  for (const auto& c : cases) EXPECT_EQ(gnome::keysym_for(c.c), c.keysym) << static_cast<uint32_t>(c.c);
}

TEST(ClipDamage, RegionsAreClippedToTheFrameAndNoneMeansAll) {
  using pipewire::Rect;
  const struct {
    std::vector<Rect> in;
    std::vector<Rect> out;
  } cases[] = {
      {{}, {{0, 0, 100, 50}}},
      {{{10, 10, 5, 5}}, {{10, 10, 5, 5}}},
      {{{-5, -5, 10, 10}}, {{0, 0, 5, 5}}},
      {{{90, 40, 20, 20}}, {{90, 40, 10, 10}}},
      // Wholly outside: nothing changed that we can show, not the whole frame.
      {{{200, 200, 5, 5}}, {}},
      {{{0, 0, 0, 10}, {1, 1, 2, 2}}, {{1, 1, 2, 2}}},
  };
  for (const auto& c : cases) {
    const auto got = pipewire::clip_damage(c.in, 100, 50);
    ASSERT_EQ(got.size(), c.out.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].x, c.out[i].x);
      EXPECT_EQ(got[i].y, c.out[i].y);
      EXPECT_EQ(got[i].width, c.out[i].width);
      EXPECT_EQ(got[i].height, c.out[i].height);
    }
  }
}

}  // namespace
}  // namespace palomir::platform
