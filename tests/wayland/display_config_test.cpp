// Monitors from mutter's DisplayConfig, against a live headless mutter.
#include <gtest/gtest.h>

#include "platform/gnome/display_config.h"
#include "wayland/gnome_stack.h"

namespace palomir::platform::gnome {
namespace {

using testing::GnomeStack;

TEST(DisplayConfigLive, TwoVirtualMonitorsAsMutterLaysThemOut) {
  auto stack = GnomeStack::start({.monitors = {"1280x720", "800x600"}});
  auto config = DisplayConfig::open(stack->bus());
  ASSERT_TRUE(config) << config.error();
  auto monitors = (*config)->monitors();
  ASSERT_TRUE(monitors) << monitors.error();
  ASSERT_EQ(monitors->size(), 2u);
  const Monitor& a = (*monitors)[0];
  const Monitor& b = (*monitors)[1];
  EXPECT_EQ(a.connector, "Meta-0");
  EXPECT_TRUE(a.primary);
  EXPECT_EQ(a.x, 0);
  EXPECT_EQ(a.y, 0);
  EXPECT_EQ(a.width, 1280);
  EXPECT_EQ(a.height, 720);
  EXPECT_EQ(b.connector, "Meta-1");
  EXPECT_FALSE(b.primary);
  EXPECT_EQ(b.x, 1280);
  EXPECT_EQ(b.y, 0);
  EXPECT_EQ(b.width, 800);
  EXPECT_EQ(b.height, 600);
  EXPECT_FALSE(a.builtin);
}

}  // namespace
}  // namespace palomir::platform::gnome
