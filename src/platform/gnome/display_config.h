#pragma once
// The monitors of a GNOME session, from mutter's DisplayConfig service, and
// word when they change.
#include <QDBusConnection>

#include <functional>
#include <memory>
#include <vector>

#include "common/result.h"
#include "platform/gnome/display_layout.h"

namespace palomir::platform::gnome {

class DBusSignal;

class DisplayConfig {
 public:
  // Fails when mutter's DisplayConfig service is not on the bus.
  static Result<std::unique_ptr<DisplayConfig>> open(QDBusConnection bus);
  ~DisplayConfig();
  DisplayConfig(const DisplayConfig&) = delete;
  DisplayConfig& operator=(const DisplayConfig&) = delete;

  // GetCurrentState, as values.
  Result<CurrentState> current_state();
  // The monitors in the logical layout, primary first.
  Result<std::vector<Monitor>> monitors();
  // Called on this thread's Qt events whenever mutter reports MonitorsChanged.
  void on_changed(std::function<void()> callback);

 private:
  explicit DisplayConfig(QDBusConnection bus);
  QDBusConnection bus_;
  std::function<void()> changed_;
  std::unique_ptr<DBusSignal> signal_;
};

}  // namespace palomir::platform::gnome
