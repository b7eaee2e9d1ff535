#include "platform/gnome/dbus_wait.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QDBusConnectionInterface>
#include <QTimer>

namespace palomir::platform::gnome {

DBusSignal::DBusSignal(QDBusConnection bus, const QString& service, const QString& path, const QString& interface,
                       const QString& name, Handler handler)
    : bus_(std::move(bus)), service_(service), path_(path), interface_(interface), name_(name),
      handler_(std::move(handler)) {
  connected_ = bus_.connect(service_, path_, interface_, name_, this, SLOT(deliver(QDBusMessage)));
}

DBusSignal::~DBusSignal() {
  if (connected_) bus_.disconnect(service_, path_, interface_, name_, this, SLOT(deliver(QDBusMessage)));
}

void DBusSignal::deliver(const QDBusMessage& message) {
  if (handler_) handler_(message);
}

bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  auto* dispatcher = QAbstractEventDispatcher::instance();
  while (!done()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return done();
    // The timer only wakes the dispatcher up at the deadline.
    QTimer wake;
    wake.setSingleShot(true);
    wake.start(left);
    if (dispatcher) {
      dispatcher->processEvents(QEventLoop::WaitForMoreEvents);
    } else {
      QCoreApplication::processEvents(QEventLoop::AllEvents, static_cast<int>(left.count()));
    }
  }
  return true;
}

bool wait_for_name(QDBusConnection bus, const QString& name, std::chrono::milliseconds timeout) {
  bool owned = false;
  DBusSignal changed(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                     "NameOwnerChanged", [&](const QDBusMessage& m) {
                       const auto args = m.arguments();
                       if (args.size() == 3 && args[0].toString() == name && !args[2].toString().isEmpty())
                         owned = true;
                     });
  // Asked after listening, so an owner arriving in between is not missed.
  auto reply = bus.interface()->isServiceRegistered(name);
  if (reply.isValid() && reply.value()) return true;
  return wait_for([&] { return owned; }, timeout);
}

}  // namespace palomir::platform::gnome
