#pragma once
// One screen-cast of a monitor with input on it, through mutter's own
// RemoteDesktop and ScreenCast services: no dialog, no portal. The screen
// cast is linked to the remote-desktop session, so pointer positions are
// given in the stream's coordinates. Stops both sessions when destroyed.
#include <QDBusConnection>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "common/result.h"
#include "platform/share/evdev_codes.h"

namespace palomir::platform::gnome {

class DBusSignal;

enum class CursorMode : uint32_t { hidden = 0, embedded = 1, metadata = 2 };
enum class Axis : uint32_t { vertical = 0, horizontal = 1 };

using platform::kButtonLeft;
using platform::kButtonMiddle;
using platform::kButtonRight;

class RemoteSession {
 public:
  // Creates and starts both sessions and waits, up to `timeout`, for the
  // stream's PipeWire node.
  static Result<std::unique_ptr<RemoteSession>> start(QDBusConnection bus, const std::string& connector,
                                                      CursorMode cursor = CursorMode::embedded,
                                                      std::chrono::milliseconds timeout = std::chrono::seconds(5));
  ~RemoteSession();
  RemoteSession(const RemoteSession&) = delete;
  RemoteSession& operator=(const RemoteSession&) = delete;

  uint32_t node_id() const { return node_id_; }
  const std::string& remote_desktop_path() const { return rd_path_; }
  const std::string& screen_cast_path() const { return sc_path_; }
  const std::string& stream_path() const { return stream_path_; }

  // mutter ended the session (it quit, or the session was closed from its
  // side). Reported once, on this thread's Qt events.
  void on_closed(std::function<void()> callback) { closed_callback_ = std::move(callback); }
  bool closed() const { return closed_; }

  // Pointer position in the stream's coordinates (the monitor's pixels).
  Result<void> pointer_motion(double x, double y);
  Result<void> pointer_button(uint32_t evdev_button, bool pressed);
  Result<void> pointer_axis_discrete(Axis axis, int steps);
  // The physical key by its evdev code: the session's layout decides the character.
  Result<void> key_code(uint32_t evdev_code, bool pressed);
  Result<void> key_sym(uint32_t keysym, bool pressed);
  // Each character pressed and released by its keysym.
  Result<void> type_text(const std::u32string& text);

  // Stops both sessions; the destructor does it too. Idempotent.
  void stop();

 private:
  explicit RemoteSession(QDBusConnection bus);
  Result<void> notify(const char* method, const QList<QVariant>& args);
  void mark_closed();

  QDBusConnection bus_;
  std::string rd_path_, sc_path_, stream_path_;
  uint32_t node_id_ = 0;
  bool started_ = false;
  bool stopped_ = false;
  bool closed_ = false;
  std::function<void()> closed_callback_;
  std::unique_ptr<DBusSignal> rd_closed_, sc_closed_, owner_gone_;
};

// The keysym for a Unicode character (X11's rule: Latin-1 as is, the rest
// as 0x01000000 + code point); a line break is Return, a tab Tab.
uint32_t keysym_for(char32_t c);

}  // namespace palomir::platform::gnome
