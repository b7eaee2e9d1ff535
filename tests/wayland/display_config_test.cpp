// Monitors from mutter's DisplayConfig, against a live headless mutter.
#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <gtest/gtest.h>

#include "platform/gnome/dbus_wait.h"
#include "platform/gnome/display_config.h"
#include "wayland/gnome_stack.h"

// ApplyMonitorsConfig's a(iiduba(ssa{sv})), for a test to move monitors.
struct ApplyMonitor {
  QString connector, mode;
  QVariantMap properties;
};
struct ApplyLogical {
  int x = 0, y = 0;
  double scale = 1;
  uint transform = 0;
  bool primary = false;
  QList<ApplyMonitor> monitors;
};
Q_DECLARE_METATYPE(ApplyMonitor)
Q_DECLARE_METATYPE(ApplyLogical)

QDBusArgument& operator<<(QDBusArgument& a, const ApplyMonitor& m) {
  a.beginStructure();
  a << m.connector << m.mode << m.properties;
  a.endStructure();
  return a;
}
const QDBusArgument& operator>>(const QDBusArgument& a, ApplyMonitor& m) {
  a.beginStructure();
  a >> m.connector >> m.mode >> m.properties;
  a.endStructure();
  return a;
}
QDBusArgument& operator<<(QDBusArgument& a, const ApplyLogical& l) {
  a.beginStructure();
  a << l.x << l.y << l.scale << l.transform << l.primary << l.monitors;
  a.endStructure();
  return a;
}
const QDBusArgument& operator>>(const QDBusArgument& a, ApplyLogical& l) {
  a.beginStructure();
  a >> l.x >> l.y >> l.scale >> l.transform >> l.primary >> l.monitors;
  a.endStructure();
  return a;
}

namespace palomir::platform::gnome {
namespace {

using namespace std::chrono_literals;
using testing::GnomeStack;

GnomeStack::Options two_monitors() {
  GnomeStack::Options options;
  options.monitors = {"1280x720", "800x600"};
  return options;
}

TEST(DisplayConfigLive, TwoVirtualMonitorsAsMutterLaysThemOut) {
  auto stack = GnomeStack::start(two_monitors());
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

// The other monitor made primary, to the left: MonitorsChanged comes and
// the list follows, the new primary first at the origin.
TEST(DisplayConfigLive, AChangedLayoutIsReportedAndReadAgain) {
  qDBusRegisterMetaType<ApplyMonitor>();
  qDBusRegisterMetaType<QList<ApplyMonitor>>();
  qDBusRegisterMetaType<ApplyLogical>();
  qDBusRegisterMetaType<QList<ApplyLogical>>();
  auto stack = GnomeStack::start(two_monitors());
  auto config = DisplayConfig::open(stack->bus());
  ASSERT_TRUE(config) << config.error();
  int changes = 0;
  (*config)->on_changed([&] { ++changes; });
  auto state = (*config)->current_state();
  ASSERT_TRUE(state) << state.error();

  QList<ApplyLogical> layout{
      {0, 0, 1, 0, true, {{"Meta-1", "800x600@60.000", {}}}},
      {800, 0, 1, 0, false, {{"Meta-0", "1280x720@60.000", {}}}},
  };
  auto call = QDBusMessage::createMethodCall("org.gnome.Mutter.DisplayConfig", "/org/gnome/Mutter/DisplayConfig",
                                             "org.gnome.Mutter.DisplayConfig", "ApplyMonitorsConfig");
  call.setArguments({QVariant::fromValue(state->serial), QVariant::fromValue(1u) /* temporary */,
                     QVariant::fromValue(layout), QVariantMap{}});
  auto reply = stack->bus().call(call, QDBus::Block, 10000);
  ASSERT_EQ(reply.type(), QDBusMessage::ReplyMessage) << reply.errorMessage().toStdString();

  ASSERT_TRUE(wait_for([&] { return changes > 0; }, 10s));
  auto monitors = (*config)->monitors();
  ASSERT_TRUE(monitors) << monitors.error();
  ASSERT_EQ(monitors->size(), 2u);
  EXPECT_EQ((*monitors)[0].connector, "Meta-1");
  EXPECT_TRUE((*monitors)[0].primary);
  EXPECT_EQ((*monitors)[0].x, 0);
  EXPECT_EQ((*monitors)[1].connector, "Meta-0");
  EXPECT_EQ((*monitors)[1].x, 800);
  EXPECT_EQ((*monitors)[1].width, 1280);
}

}  // namespace
}  // namespace palomir::platform::gnome
