#include "input/remote_event.h"

#include <string>
#include <string_view>

namespace palomir::input {
namespace {

constexpr std::string_view kTypes[] = {"mouse_move", "mouse_down", "mouse_up", "mouse_wheel",
                                       "key_down",   "key_up",     "text"};

// Reads members of one event object; the first complaint sticks.
class Members {
 public:
  explicit Members(const Json& object) : object_(object) {}

  void number(const char* name, double& out) {
    if (const Json* v = find(name)) {
      if (v->is_number()) {
        out = v->get<double>();
      } else {
        complain(name, "숫자여야 합니다");
      }
    }
  }
  // `max_bytes`: a longer string is refused before it is copied.
  void text(const char* name, std::string& out, std::size_t max_bytes = std::string::npos) {
    if (const Json* v = find(name)) {
      if (!v->is_string()) {
        complain(name, "문자열이어야 합니다");
      } else if (const auto& s = v->get_ref<const std::string&>(); s.size() > max_bytes) {
        complain(name, ("너무 깁니다(최대 " + std::to_string(max_bytes) + "바이트)").c_str());
      } else {
        out = s;
      }
    }
  }
  void boolean(const char* name, bool& out) {
    if (const Json* v = find(name)) {
      if (v->is_boolean()) {
        out = v->get<bool>();
      } else {
        complain(name, "true 또는 false여야 합니다");
      }
    }
  }

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }

 private:
  const Json* find(const char* name) {
    if (!ok()) return nullptr;
    auto it = object_.find(name);
    if (it == object_.end()) {
      error_ = std::string("'") + name + "' 멤버가 없습니다";
      return nullptr;
    }
    return &*it;
  }
  void complain(const char* name, const char* what) { error_ = std::string("'") + name + "' 멤버는 " + what; }

  const Json& object_;
  std::string error_;
};

template <class T>
Result<RemoteInputEvent> finish(Members& m, T event) {
  if (!m.ok()) return fail(m.error());
  return RemoteInputEvent(std::move(event));
}

template <class T>
Result<RemoteInputEvent> read_button(Members& m) {
  T e;
  m.text("button", e.button, kMaxButtonBytes);
  m.number("x", e.x);
  m.number("y", e.y);
  return finish(m, std::move(e));
}

template <class T>
Result<RemoteInputEvent> read_key(Members& m) {
  T e;
  m.text("key", e.key, kMaxKeyBytes);
  m.text("code", e.code, kMaxKeyBytes);
  m.boolean("ctrlKey", e.ctrl_key);
  m.boolean("altKey", e.alt_key);
  m.boolean("shiftKey", e.shift_key);
  m.boolean("metaKey", e.meta_key);
  return finish(m, std::move(e));
}

std::string unknown_type(const Json& type) {
  std::string text = "'type' 값 ";
  // The value came from the supporter: quote it, and only when short.
  std::string shown = type.dump(-1, ' ', false, Json::error_handler_t::replace);
  text += shown.size() <= 64 ? shown : std::string("(너무 긴 값)");
  text += "은(는) 알 수 없는 이벤트 종류입니다. 가능한 값: ";
  for (std::size_t i = 0; i < std::size(kTypes); ++i) {
    if (i > 0) text += ", ";
    text += '"';
    text += kTypes[i];
    text += '"';
  }
  return text;
}

}  // namespace

Result<RemoteInputEvent> decode_event(const Json& value) {
  if (!value.is_object()) return fail("입력 이벤트는 JSON 객체여야 합니다");
  Members m(value);
  std::string type;
  m.text("type", type);
  if (!m.ok()) return fail(m.error());

  if (type == "mouse_move") {
    MouseMove e;
    m.number("x", e.x);
    m.number("y", e.y);
    return finish(m, e);
  }
  if (type == "mouse_down") return read_button<MouseDown>(m);
  if (type == "mouse_up") return read_button<MouseUp>(m);
  if (type == "mouse_wheel") {
    MouseWheel e;
    m.number("deltaX", e.delta_x);
    m.number("deltaY", e.delta_y);
    m.number("x", e.x);
    m.number("y", e.y);
    return finish(m, e);
  }
  if (type == "key_down") return read_key<KeyDown>(m);
  if (type == "key_up") return read_key<KeyUp>(m);
  if (type == "text") {
    Text e;
    m.text("text", e.text);
    return finish(m, std::move(e));
  }
  return fail(unknown_type(value["type"]));
}

}  // namespace palomir::input
