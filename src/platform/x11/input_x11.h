#pragma once
// The input system on X11: pointer, wheel and keys through XTest, each key
// of the table pressed by its physical position (the customer's layout
// decides the character), modifier flags realised by pressing and releasing
// modifier keys, text typed character by character on spare keycodes, and
// the window list from the server's stacking order. The pieces live in
// keymap_x11, typer_x11 and window_list_x11.
#include <chrono>
#include <memory>
#include <span>
#include <mutex>
#include <optional>
#include <string>

#include "input/input_system.h"

// Xlib stays out of this header: its macros (None, Bool, Status) break Qt
// headers included after it.
namespace palomir::x11 {
class Connection;
}

namespace palomir::input {

namespace x11_impl {
class PressedKeys;
class SpareKeyTyper;
}

class X11InputSystem : public InputSystem {
 public:
  struct Options {
    // How long other clients get to read a changed keymap before the keymap
    // changes again: X clients fetch it lazily, after the change is notified.
    std::chrono::milliseconds settle{50};
  };

  // Connects on first use (and again after a failed attempt); without a
  // display or XTest no source can be created. The connection is this
  // system's own: the input thread posts on it.
  explicit X11InputSystem(const char* display_name = nullptr);
  X11InputSystem(const char* display_name, Options options);
  ~X11InputSystem() override;

  std::unique_ptr<EventSource> create_source() override;
  bool post_mouse(EventSource& source, MouseEventType type, MouseButton button, const MonitorPoint& at) override;
  bool post_scroll(EventSource& source, int32_t vertical, int32_t horizontal) override;
  // Presses the physical key of the virtual key; false when the server has
  // no such key.
  bool post_key(EventSource& source, uint16_t virtual_key, bool down, EventFlags flags) override;
  // X key events carry one symbol each, so the whole string is typed, key by
  // key, with the key-down event; the key-up event has nothing left to do.
  // Spare key codes keep their symbols until end_typing.
  bool post_unicode(EventSource& source, uint16_t virtual_key, bool down, std::u16string_view text,
                    std::stop_token stop) override;
  bool release_button(EventSource& source, MouseButton button) override;
  bool release_key(EventSource& source, uint16_t virtual_key) override;
  bool end_typing(std::stop_token interrupt) override;
  std::optional<std::vector<WindowInfo>> window_list() override;

  // Whether the server's keyboard map gives every one of `keysyms` on some
  // key and level; none without a connection. Xwayland's map is the Wayland
  // seat's, so this answers for the compositor's layout too.
  std::optional<bool> layout_has(std::span<const uint32_t> keysyms);

 private:
  x11::Connection* connection();
  void drain_events();

  std::optional<std::string> display_name_;
  Options options_;
  std::mutex mutex_;
  std::unique_ptr<x11::Connection> connection_;
  std::unique_ptr<x11_impl::PressedKeys> keys_;     // what our posts hold down on connection_
  std::unique_ptr<x11_impl::SpareKeyTyper> typer_;  // while typing; before connection_ goes
};

}  // namespace palomir::input
