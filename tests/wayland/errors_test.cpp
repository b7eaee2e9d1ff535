// How the GNOME pieces fail: with the user's text, a "capture error: " line,
// nothing left behind and nothing waiting for ever.
#include <gtest/gtest.h>

#include "platform/gnome/dbus_wait.h"
#include "platform/gnome/display_config.h"
#include "platform/gnome/remote_session.h"
#include "platform/pipewire/stream_consumer.h"
#include "wayland/frame_sink.h"
#include "wayland/gnome_stack.h"

namespace palomir::platform::gnome {
namespace {

using namespace std::chrono_literals;
using pipewire::StreamConsumer;
using testing::FrameSink;
using testing::GnomeStack;

bool has_session_objects(QDBusConnection bus) {
  for (const char* service : {"org.gnome.Mutter.RemoteDesktop", "org.gnome.Mutter.ScreenCast"}) {
    QString path = QString("/") + QString(service).replace('.', '/');
    auto call = QDBusMessage::createMethodCall(service, path, "org.freedesktop.DBus.Introspectable", "Introspect");
    auto reply = bus.call(call, QDBus::Block, 5000);
    if (reply.arguments().value(0).toString().contains("<node name=\"Session")) return true;
  }
  return false;
}

TEST(GnomeErrors, AMonitorMutterDoesNotHaveFailsAndLeavesNoSession) {
  auto stack = GnomeStack::start();
  ::testing::internal::CaptureStderr();
  auto session = RemoteSession::start(stack->bus(), "DP-9");
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(session);
  EXPECT_EQ(session.error(), "화면 공유를 시작하지 못했습니다.");
  EXPECT_NE(err.find("capture error: ScreenCast.Session.RecordMonitor"), std::string::npos) << err;
  EXPECT_FALSE(has_session_objects(stack->bus())) << err;
}

TEST(GnomeErrors, ConsumersOfNoNodeOrNoDaemonEndOrFail) {
  auto stack = GnomeStack::start();
  {
    FrameSink sink;
    ::testing::internal::CaptureStderr();
    auto consumer = StreamConsumer::open(987654, sink.callbacks(), stack->pipewire_socket());
    ASSERT_TRUE(consumer) << consumer.error();
    EXPECT_TRUE(sink.wait([](const FrameSink& s) { return s.ended(); }, 10s));
    consumer->reset();
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("capture error: PipeWire: no node 987654"), std::string::npos);
  }
  {
    FrameSink sink;
    auto consumer = StreamConsumer::open(1, sink.callbacks(), stack->runtime_dir() + "/no-such-socket");
    if (consumer) {
      EXPECT_TRUE(sink.wait([](const FrameSink& s) { return s.ended(); }, 10s));
    } else {
      EXPECT_EQ(consumer.error(), "화면 영상을 받지 못했습니다.");
    }
  }
}

TEST(GnomeErrors, WithoutMutterNothingOpens) {
  auto stack = GnomeStack::start();
  bool gone = false;
  DBusSignal owner(stack->bus(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                   "NameOwnerChanged", [&](const QDBusMessage& m) {
                     const auto a = m.arguments();
                     if (a.value(0).toString() == "org.gnome.Mutter.RemoteDesktop" && a.value(2).toString().isEmpty())
                       gone = true;
                   });
  stack->kill_mutter();
  ASSERT_TRUE(wait_for([&] { return gone; }, 10s));
  auto config = DisplayConfig::open(stack->bus());
  ASSERT_FALSE(config);
  EXPECT_EQ(config.error(), "화면 구성 서비스(mutter)를 찾지 못했습니다.");
  auto session = RemoteSession::start(stack->bus(), "Meta-0");
  ASSERT_FALSE(session);
  EXPECT_EQ(session.error(), "화면 공유를 시작하지 못했습니다.");
}

}  // namespace
}  // namespace palomir::platform::gnome
