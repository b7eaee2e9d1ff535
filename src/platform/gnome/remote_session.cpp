#include "platform/gnome/remote_session.h"

#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QVariantMap>

#include <cstdio>

#include "platform/gnome/dbus_wait.h"

namespace palomir::platform::gnome {
namespace {

const QString kRdService = "org.gnome.Mutter.RemoteDesktop";
const QString kRdPath = "/org/gnome/Mutter/RemoteDesktop";
const QString kRdSession = "org.gnome.Mutter.RemoteDesktop.Session";
const QString kScService = "org.gnome.Mutter.ScreenCast";
const QString kScPath = "/org/gnome/Mutter/ScreenCast";
const QString kScSession = "org.gnome.Mutter.ScreenCast.Session";
const QString kScStream = "org.gnome.Mutter.ScreenCast.Stream";

constexpr uint32_t kKeyLeftShift = 42;  // evdev KEY_LEFTSHIFT

const char* const kStartFailed = "화면 공유를 시작하지 못했습니다.";
const char* const kInputFailed = "원격 입력을 전달하지 못했습니다.";

QDBusMessage call(QDBusConnection& bus, const QString& service, const QString& path, const QString& interface,
                  const QString& method, const QList<QVariant>& args = {}) {
  auto message = QDBusMessage::createMethodCall(service, path, interface, method);
  message.setArguments(args);
  return bus.call(message, QDBus::Block, 5000);
}

bool ok(const QDBusMessage& reply) { return reply.type() == QDBusMessage::ReplyMessage; }

void log_error(const char* what, const QDBusMessage& reply) {
  fprintf(stderr, "capture error: %s: %s\n", what, qPrintable(reply.errorMessage()));
}

}  // namespace

uint32_t keysym_for(char32_t c) {
  // Line breaks and tabs in pasted text are keys, not characters.
  if (c == U'\n' || c == U'\r') return 0xff0d;  // Return
  if (c == U'\t') return 0xff09;                // Tab
  if ((c >= 0x20 && c <= 0x7e) || (c >= 0xa0 && c <= 0xff)) return static_cast<uint32_t>(c);
  return 0x01000000u + static_cast<uint32_t>(c);
}

RemoteSession::RemoteSession(QDBusConnection bus) : bus_(std::move(bus)) {}

RemoteSession::~RemoteSession() { stop(); }

Result<std::unique_ptr<RemoteSession>> RemoteSession::start(QDBusConnection bus, const std::string& connector,
                                                            CursorMode cursor, std::chrono::milliseconds timeout) {
  if (!bus.isConnected()) return fail(kStartFailed);
  std::unique_ptr<RemoteSession> s(new RemoteSession(bus));

  auto rd = call(s->bus_, kRdService, kRdPath, "org.gnome.Mutter.RemoteDesktop", "CreateSession");
  if (!ok(rd) || rd.arguments().size() != 1) {
    log_error("RemoteDesktop.CreateSession", rd);
    return fail(kStartFailed);
  }
  s->rd_path_ = rd.arguments()[0].value<QDBusObjectPath>().path().toStdString();
  const QString rd_path = QString::fromStdString(s->rd_path_);
  s->rd_closed_ = std::make_unique<DBusSignal>(s->bus_, kRdService, rd_path, kRdSession, "Closed",
                                               [p = s.get()](const QDBusMessage&) { p->mark_closed(); });
  // A mutter that dies sends no Closed: its name leaving the bus says it.
  s->owner_gone_ = std::make_unique<DBusSignal>(
      s->bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameOwnerChanged",
      [p = s.get()](const QDBusMessage& m) {
        const auto a = m.arguments();
        if (a.size() == 3 && (a[0].toString() == kRdService || a[0].toString() == kScService) && a[2].toString().isEmpty())
          p->mark_closed();
      });

  // Properties live on the session object; SessionId links the screen cast.
  auto id = call(s->bus_, kRdService, rd_path, "org.freedesktop.DBus.Properties", "Get",
                 {kRdSession, QString("SessionId")});
  if (!ok(id) || id.arguments().size() != 1) {
    log_error("RemoteDesktop.Session.SessionId", id);
    return fail(kStartFailed);
  }
  const QString session_id = id.arguments()[0].value<QDBusVariant>().variant().toString();

  QVariantMap sc_props{{"remote-desktop-session-id", session_id}};
  auto sc = call(s->bus_, kScService, kScPath, "org.gnome.Mutter.ScreenCast", "CreateSession", {sc_props});
  if (!ok(sc) || sc.arguments().size() != 1) {
    log_error("ScreenCast.CreateSession", sc);
    return fail(kStartFailed);
  }
  s->sc_path_ = sc.arguments()[0].value<QDBusObjectPath>().path().toStdString();
  const QString sc_path = QString::fromStdString(s->sc_path_);
  s->sc_closed_ = std::make_unique<DBusSignal>(s->bus_, kScService, sc_path, kScSession, "Closed",
                                               [p = s.get()](const QDBusMessage&) { p->mark_closed(); });

  QVariantMap record_props{{"cursor-mode", QVariant::fromValue(static_cast<uint32_t>(cursor))}};
  auto record = call(s->bus_, kScService, sc_path, kScSession, "RecordMonitor",
                     {QString::fromStdString(connector), record_props});
  if (!ok(record) || record.arguments().size() != 1) {
    log_error("ScreenCast.Session.RecordMonitor", record);
    return fail(kStartFailed);
  }
  s->stream_path_ = record.arguments()[0].value<QDBusObjectPath>().path().toStdString();

  uint32_t node = 0;
  bool added = false;
  DBusSignal stream_added(s->bus_, kScService, QString::fromStdString(s->stream_path_), kScStream,
                          "PipeWireStreamAdded", [&](const QDBusMessage& m) {
                            if (m.arguments().size() == 1) {
                              node = m.arguments()[0].toUInt();
                              added = true;
                            }
                          });
  // The linked screen cast starts with the remote-desktop session.
  auto started = call(s->bus_, kRdService, rd_path, kRdSession, "Start");
  if (!ok(started)) {
    log_error("RemoteDesktop.Session.Start", started);
    return fail(kStartFailed);
  }
  s->started_ = true;
  if (!wait_for([&] { return added || s->closed_; }, timeout) || !added) {
    fprintf(stderr, "capture error: no PipeWire stream from mutter within %lld ms\n",
            static_cast<long long>(timeout.count()));
    return fail(kStartFailed);
  }
  s->node_id_ = node;

  // mutter makes its virtual devices on their first event and loses that
  // event: give each one a harmless first. A relative move by nothing, and
  // a press and release of a modifier alone (left Shift).
  (void)s->notify("NotifyPointerMotionRelative", {0.0, 0.0});
  (void)s->notify("NotifyKeyboardKeycode", {QVariant::fromValue(kKeyLeftShift), true});
  (void)s->notify("NotifyKeyboardKeycode", {QVariant::fromValue(kKeyLeftShift), false});
  return s;
}

void RemoteSession::mark_closed() {
  if (closed_) return;
  closed_ = true;
  fprintf(stderr, "capture error: mutter closed the screen-cast session\n");
  if (closed_callback_) closed_callback_();
}

Result<void> RemoteSession::notify(const char* method, const QList<QVariant>& args) {
  if (closed_ || stopped_) return fail(kInputFailed);
  auto reply = call(bus_, kRdService, QString::fromStdString(rd_path_), kRdSession, method, args);
  if (!ok(reply)) return fail(kInputFailed);
  return {};
}

Result<void> RemoteSession::pointer_motion(double x, double y) {
  return notify("NotifyPointerMotionAbsolute", {QString::fromStdString(stream_path_), x, y});
}

Result<void> RemoteSession::pointer_button(uint32_t evdev_button, bool pressed) {
  return notify("NotifyPointerButton", {static_cast<int>(evdev_button), pressed});
}

Result<void> RemoteSession::pointer_axis_discrete(Axis axis, int steps) {
  return notify("NotifyPointerAxisDiscrete", {QVariant::fromValue(static_cast<uint32_t>(axis)), steps});
}

Result<void> RemoteSession::key_code(uint32_t evdev_code, bool pressed) {
  return notify("NotifyKeyboardKeycode", {QVariant::fromValue(evdev_code), pressed});
}

Result<void> RemoteSession::key_sym(uint32_t keysym, bool pressed) {
  return notify("NotifyKeyboardKeysym", {QVariant::fromValue(keysym), pressed});
}

Result<void> RemoteSession::type_text(const std::u32string& text) {
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == U'\r' && i + 1 < text.size() && text[i + 1] == U'\n') continue;  // one Return for CR LF
    const uint32_t sym = keysym_for(text[i]);
    if (auto r = key_sym(sym, true); !r) return r;
    if (auto r = key_sym(sym, false); !r) return r;
  }
  return {};
}

void RemoteSession::stop() {
  if (stopped_) return;
  stopped_ = true;
  rd_closed_.reset();
  sc_closed_.reset();
  owner_gone_.reset();
  if (closed_ || rd_path_.empty()) return;
  // Stopping the remote-desktop session stops the linked screen cast.
  // mutter refuses to stop a session that never started (and keeps it
  // until we leave the bus): start it, with no stream, to stop it.
  const QString rd = QString::fromStdString(rd_path_);
  if (!started_ && !ok(call(bus_, kRdService, rd, kRdSession, "Start"))) return;
  call(bus_, kRdService, rd, kRdSession, "Stop");
}

}  // namespace palomir::platform::gnome
