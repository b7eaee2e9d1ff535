#pragma once
// The supporter's input event as it arrives on the "input" data channel, and
// the strict reading of its JSON form.
#include <cstddef>
#include <string>
#include <variant>

#include "common/json.h"
#include "common/result.h"

namespace palomir::input {

// The longest "key" and "code" (bytes of UTF-8) and "button" accepted: the
// values in use are far shorter ("ArrowRight", "middle"), and what waits in
// the input queue must stay small.
inline constexpr std::size_t kMaxKeyBytes = 64;
inline constexpr std::size_t kMaxButtonBytes = 16;

struct MouseMove {
  double x = 0;
  double y = 0;
  bool operator==(const MouseMove&) const = default;
};

struct MouseButtonEvent {
  std::string button;  // "left", "right", "middle"; anything else acts as left
  double x = 0;
  double y = 0;
  bool operator==(const MouseButtonEvent&) const = default;
};
struct MouseDown : MouseButtonEvent {};
struct MouseUp : MouseButtonEvent {};

struct MouseWheel {
  double delta_x = 0;  // only the signs matter
  double delta_y = 0;
  double x = 0;
  double y = 0;
  bool operator==(const MouseWheel&) const = default;
};

struct KeyEvent {
  std::string key;   // carried, never used for injection
  std::string code;  // physical key name ("KeyA", "Digit1", ...)
  bool ctrl_key = false;
  bool alt_key = false;
  bool shift_key = false;
  bool meta_key = false;
  bool operator==(const KeyEvent&) const = default;
};
struct KeyDown : KeyEvent {};
struct KeyUp : KeyEvent {};

struct Text {
  std::string text;  // UTF-8
  bool operator==(const Text&) const = default;
};

using RemoteInputEvent = std::variant<MouseMove, MouseDown, MouseUp, MouseWheel, KeyDown, KeyUp, Text>;

// Reads one event. Every member its "type" lists must be present with the
// right JSON type; other members are ignored. The error is the complaint
// alone (which member, what was wanted); the caller adds command and argument.
Result<RemoteInputEvent> decode_event(const Json& value);

}  // namespace palomir::input
