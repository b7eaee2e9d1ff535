#pragma once
// Recording input system for tests: every posted event is kept in order,
// and source creation, event creation and the window list can be made to fail.
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "input/input_system.h"

namespace palomir::input {

struct PostedEvent {
  enum class Kind { kMouse, kScroll, kKey, kUnicode, kButtonRelease, kKeyRelease };
  Kind kind = Kind::kMouse;
  MouseEventType mouse_type = MouseEventType::kMoved;
  MouseButton button = MouseButton::kLeft;
  double x = 0;
  double y = 0;
  int32_t vertical = 0;
  int32_t horizontal = 0;
  uint16_t virtual_key = 0;
  bool down = false;
  EventFlags flags = 0;
  std::u16string text;
  bool operator==(const PostedEvent&) const = default;
};

// A short readable form for test expectations: "mouse 5 0 (600,250)",
// "scroll -3 0", "key 8 down 0x100000", "unicode 0 up 40", "release button
// 0", "release key 59".
inline std::string describe(const PostedEvent& e) {
  char buffer[96];
  switch (e.kind) {
    case PostedEvent::Kind::kMouse:
      std::snprintf(buffer, sizeof buffer, "mouse %u %u (%g,%g)", static_cast<unsigned>(e.mouse_type),
                    static_cast<unsigned>(e.button), e.x, e.y);
      break;
    case PostedEvent::Kind::kScroll:
      std::snprintf(buffer, sizeof buffer, "scroll %d %d", e.vertical, e.horizontal);
      break;
    case PostedEvent::Kind::kKey:
      std::snprintf(buffer, sizeof buffer, "key %u %s 0x%llx", unsigned{e.virtual_key}, e.down ? "down" : "up",
                    static_cast<unsigned long long>(e.flags));
      break;
    case PostedEvent::Kind::kUnicode:
      std::snprintf(buffer, sizeof buffer, "unicode %u %s %zu", unsigned{e.virtual_key}, e.down ? "down" : "up",
                    e.text.size());
      break;
    case PostedEvent::Kind::kButtonRelease:
      std::snprintf(buffer, sizeof buffer, "release button %u", static_cast<unsigned>(e.button));
      break;
    case PostedEvent::Kind::kKeyRelease:
      std::snprintf(buffer, sizeof buffer, "release key %u", unsigned{e.virtual_key});
      break;
  }
  return buffer;
}

class FakeInputSystem : public InputSystem {
 public:
  std::vector<PostedEvent> posted;
  std::vector<MonitorPoint> pointer_targets;
  // How many more sources / events may be created; negative = no limit.
  int source_budget = -1;
  int event_budget = -1;
  std::optional<std::vector<WindowInfo>> windows = std::vector<WindowInfo>{};
  int sources_created = 0;
  int live_sources = 0;
  int window_list_reads = 0;
  int typing_ends = 0;  // end_typing calls
  // Runs inside end_typing, on the posting thread. An interrupted end
  // reports that something stays borrowed.
  std::function<void(std::stop_token interrupt)> while_ending;
  // Runs before each event is recorded, on the posting thread; may throw.
  std::function<void(const PostedEvent&)> before_record;
  // Runs inside each Unicode post before it is recorded, on the posting
  // thread; returning false means the post was stopped and records nothing.
  std::function<bool(std::u16string_view text, std::stop_token stop)> while_typing;

  std::vector<std::string> log() const {
    std::vector<std::string> lines;
    for (const auto& e : posted) lines.push_back(describe(e));
    return lines;
  }

  std::unique_ptr<EventSource> create_source() override {
    if (source_budget == 0) return nullptr;
    if (source_budget > 0) --source_budget;
    ++sources_created;
    return std::make_unique<Source>(*this);
  }
  // Kept in global display points, as a desktop-wide backend posts them;
  // pointer_targets keeps each point as given.
  bool post_mouse(EventSource&, MouseEventType type, MouseButton button, const MonitorPoint& at) override {
    PostedEvent e;
    e.kind = PostedEvent::Kind::kMouse;
    e.mouse_type = type;
    e.button = button;
    e.x = at.global_x();
    e.y = at.global_y();
    pointer_targets.push_back(at);
    return record(std::move(e));
  }
  bool post_scroll(EventSource&, int32_t vertical, int32_t horizontal) override {
    PostedEvent e;
    e.kind = PostedEvent::Kind::kScroll;
    e.vertical = vertical;
    e.horizontal = horizontal;
    return record(std::move(e));
  }
  bool post_key(EventSource&, uint16_t virtual_key, bool down, EventFlags flags) override {
    PostedEvent e;
    e.kind = PostedEvent::Kind::kKey;
    e.virtual_key = virtual_key;
    e.down = down;
    e.flags = flags;
    return record(std::move(e));
  }
  bool post_unicode(EventSource&, uint16_t virtual_key, bool down, std::u16string_view text,
                    std::stop_token stop) override {
    if (while_typing && !while_typing(text, stop)) return true;
    PostedEvent e;
    e.kind = PostedEvent::Kind::kUnicode;
    e.virtual_key = virtual_key;
    e.down = down;
    e.text = std::u16string(text);
    return record(std::move(e));
  }
  bool release_button(EventSource&, MouseButton button) override {
    PostedEvent e;
    e.kind = PostedEvent::Kind::kButtonRelease;
    e.button = button;
    return record(std::move(e));
  }
  bool release_key(EventSource&, uint16_t virtual_key) override {
    PostedEvent e;
    e.kind = PostedEvent::Kind::kKeyRelease;
    e.virtual_key = virtual_key;
    return record(std::move(e));
  }
  bool end_typing(std::stop_token interrupt) override {
    ++typing_ends;
    if (while_ending) while_ending(interrupt);
    return !interrupt.stop_requested();
  }
  std::optional<std::vector<WindowInfo>> window_list() override {
    ++window_list_reads;
    return windows;
  }

 private:
  struct Source : EventSource {
    explicit Source(FakeInputSystem& owner) : owner(owner) { ++owner.live_sources; }
    ~Source() override { --owner.live_sources; }
    FakeInputSystem& owner;
  };

  bool record(PostedEvent e) {
    if (before_record) before_record(e);
    if (event_budget == 0) return false;
    if (event_budget > 0) --event_budget;
    posted.push_back(std::move(e));
    return true;
  }
};

}  // namespace palomir::input
