#pragma once
// Small QtDBus helpers for the GNOME backends: a signal delivered to a
// function for as long as the object lives, and a bounded wait that runs the
// calling thread's Qt events until a condition holds.
#include <QDBusConnection>
#include <QDBusMessage>
#include <QObject>

#include <chrono>
#include <functional>

namespace palomir::platform::gnome {

class DBusSignal : public QObject {
  Q_OBJECT
 public:
  using Handler = std::function<void(const QDBusMessage&)>;
  // Listens for `name` on `interface` from `service` at `path` (empty
  // path = any). Check connected(): QtDBus refuses a bad match rule.
  DBusSignal(QDBusConnection bus, const QString& service, const QString& path, const QString& interface,
             const QString& name, Handler handler);
  ~DBusSignal() override;
  DBusSignal(const DBusSignal&) = delete;
  DBusSignal& operator=(const DBusSignal&) = delete;
  bool connected() const { return connected_; }

 private slots:
  void deliver(const QDBusMessage& message);

 private:
  QDBusConnection bus_;
  QString service_, path_, interface_, name_;
  Handler handler_;
  bool connected_ = false;
};

// Runs Qt events of this thread until `done()` or the timeout; answers done().
bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds timeout);

// Whether `name` has an owner on `bus` within the timeout.
bool wait_for_name(QDBusConnection bus, const QString& name, std::chrono::milliseconds timeout);

}  // namespace palomir::platform::gnome
