// The input thread: inject_input answers at once while the thread posts,
// events keep their order, the end of the session stops typing, and what
// one event or the queue may hold is bounded.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <optional>
#include <stdexcept>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "capture/displays_fake.h"
#include "input/injector.h"
#include "input/input_fake.h"
#include "input/input_thread.h"
#include "input/text.h"
#include "commands/command_table.h"
#include "commands/commands_input.h"

using namespace palomir;
using Lines = std::vector<std::string>;

namespace {

// Holds every Unicode post until released, or until its stop is requested;
// tells the test when a post has begun. The state lives with the hook the
// system holds, not with the gate: a test's gate goes before its input thread
// is stopped, and a post may still be waiting then.
class TypingGate {
 public:
  explicit TypingGate(input::FakeInputSystem& system) {
    system.while_typing = [state = state_](std::u16string_view, std::stop_token stop) {
      std::unique_lock lock(state->mutex);
      ++state->entered;
      state->changed.notify_all();
      state->changed.wait(lock, stop, [&] { return state->open; });
      return !stop.stop_requested();
    };
  }
  void wait_entered(int n = 1) {
    std::unique_lock lock(state_->mutex);
    state_->changed.wait(lock, [&] { return state_->entered >= n; });
  }
  void open() {
    std::lock_guard lock(state_->mutex);
    state_->open = true;
    state_->changed.notify_all();
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable_any changed;
    int entered = 0;
    bool open = false;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

struct Fixture {
  capture::FakeDisplays displays;
  input::FakeInputSystem system;
  input::InputTarget target;
  std::mutex failures_mutex;
  Lines failures;
  input::InputThread thread{system, displays, 4242, [this](const std::string& error) {
                              std::lock_guard lock(failures_mutex);
                              failures.push_back(error);
                            }};
  commands::CommandTable table;
  Fixture() {
    displays.displays = {{1, {0, 0, 1000, 1000}, true}};
    displays.main = 1;
    commands::register_input_commands(table, target, thread, displays);
  }
  Result<Json> inject(const Json& event) { return table.dispatch("inject_input", Json{{"event", event}}); }
  Lines reported() {
    std::lock_guard lock(failures_mutex);
    return failures;
  }
};

Json text(const std::string& t) { return Json{{"type", "text"}, {"text", t}}; }
Json move(double x) { return Json{{"type", "mouse_move"}, {"x", x}, {"y", 0}}; }
Json key_down(const char* code) {
  return Json{{"type", "key_down"}, {"key", "x"},       {"code", code},     {"ctrlKey", false},
              {"altKey", false},    {"shiftKey", false}, {"metaKey", false}};
}

std::string repeat(const std::string& s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

}  // namespace

TEST(InputThread, CommandAnswersWhileTextIsTypedAndLaterEventsWait) {
  Fixture f;
  TypingGate gate(f.system);
  // The command returns although the text's first chunk cannot be posted.
  ASSERT_TRUE(f.inject(text(repeat("가", 25))));
  gate.wait_entered();
  ASSERT_TRUE(f.inject(key_down("KeyA")));
  ASSERT_TRUE(f.inject(Json::parse(R"({"type":"mouse_down","button":"left","x":0.5,"y":0.5})")));
  EXPECT_TRUE(f.system.posted.empty());

  gate.open();
  f.thread.wait_idle();
  EXPECT_EQ(f.system.log(), (Lines{"unicode 0 down 20", "unicode 0 up 20", "unicode 0 down 5", "unicode 0 up 5",
                                   "key 0 down 0x0", "mouse 5 0 (500,500)", "mouse 1 0 (500,500)"}));
  EXPECT_TRUE(f.reported().empty());
}

TEST(InputThread, ClearingTheTargetStopsTypingAndDropsWhatWaits) {
  Fixture f;
  TypingGate gate(f.system);
  f.target.set(input::ScreenRect{0, 0, 100, 100});
  ASSERT_TRUE(f.inject(text(repeat("a", 60))));
  gate.wait_entered();
  ASSERT_TRUE(f.inject(key_down("KeyB")));
  ASSERT_TRUE(f.inject(text("queued")));

  f.target.set(std::nullopt);  // what stop_stream does
  f.thread.wait_idle();
  // The stopped chunk and everything queued behind it are gone, and the
  // stop is not reported as a failure.
  EXPECT_EQ(f.system.log(), Lines{});
  EXPECT_TRUE(f.reported().empty());

  // The next session's input goes out as usual.
  gate.open();
  ASSERT_TRUE(f.inject(key_down("KeyB")));
  ASSERT_TRUE(f.inject(text("ok")));
  f.thread.wait_idle();
  EXPECT_EQ(f.system.log(), (Lines{"key 11 down 0x0", "unicode 0 down 2", "unicode 0 up 2"}));
}

TEST(InputThread, FailuresReachTheHandlerInOrder) {
  Fixture f;
  f.system.source_budget = 2;
  ASSERT_TRUE(f.inject(move(0.1)));  // posted
  ASSERT_TRUE(f.inject(key_down("KeyA")));  // posted
  ASSERT_TRUE(f.inject(text("x")));         // no source left
  ASSERT_TRUE(f.inject(Json::parse(R"({"type":"mouse_up","button":"left","x":0,"y":0})")));
  f.thread.wait_idle();
  EXPECT_EQ(f.reported(), (Lines{input::kNoSourceError, input::kNoSourceError}));
  EXPECT_EQ(f.system.log(), (Lines{"mouse 5 0 (100,0)", "key 0 down 0x0"}));
}

TEST(InputThread, OneTextIsBoundedInCharactersNotUnits) {
  struct Case {
    std::string text;
    bool accepted;
  } cases[] = {
      {repeat("a", input::kMaxTextScalars), true},
      {repeat("가", input::kMaxTextScalars), true},
      // 20000 UTF-16 units, still 10000 characters.
      {repeat("🙂", input::kMaxTextScalars), true},
      {repeat("a", input::kMaxTextScalars + 1), false},
      {repeat("가", input::kMaxTextScalars) + "!", false},
  };
  for (const auto& c : cases) {
    Fixture f;
    auto result = f.inject(text(c.text));
    f.thread.wait_idle();
    if (c.accepted) {
      EXPECT_TRUE(result);
      EXPECT_EQ(f.system.posted.size(), 2 * input::kMaxTextScalars / input::kTextChunkScalars);
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), input::kTextTooLongError);
      EXPECT_TRUE(f.system.posted.empty());  // nothing of it typed
    }
  }
}

TEST(InputThread, TheBacklogIsBoundedAndMovesCollapse) {
  Fixture f;
  TypingGate gate(f.system);
  ASSERT_TRUE(f.inject(text("a")));
  gate.wait_entered();  // posting; the queue is empty now

  // Two full texts may wait; one character more may not.
  const std::string full = repeat("b", input::kMaxTextScalars);
  ASSERT_TRUE(f.inject(text(full)));
  ASSERT_TRUE(f.inject(text(full)));
  auto refused = f.inject(text("c"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), input::kBacklogError);

  // A run of moves waits as its newest move; other events count one each.
  for (int i = 0; i < 10000; ++i) ASSERT_TRUE(f.inject(move(i / 10000.0)));
  for (std::size_t i = 3; i < input::kMaxQueuedEvents; ++i) ASSERT_TRUE(f.inject(key_down("KeyQ"))) << i;
  refused = f.inject(key_down("KeyQ"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), input::kBacklogError);
  refused = f.inject(move(0.5));  // a move after a key is a new entry
  ASSERT_FALSE(refused);

  gate.open();
  f.thread.wait_idle();
  Lines moves;
  for (const std::string& line : f.system.log()) {
    if (line.starts_with("mouse")) moves.push_back(line);
  }
  EXPECT_EQ(moves, Lines{"mouse 5 0 (1000,0)"});
  EXPECT_TRUE(f.reported().empty());
  // Room again once the queue has drained.
  EXPECT_TRUE(f.inject(text("c")));
}

TEST(InputThread, TypingsBorrowingsGoBackWhenTheQueueRunsEmptyUnlessInputArrives) {
  Fixture f;
  std::mutex mutex;
  std::condition_variable_any changed;
  bool ending = false;
  bool interrupted = false;
  f.system.while_ending = [&](std::stop_token interrupt) {
    std::unique_lock lock(mutex);
    if (interrupted) return;  // later calls give everything back
    ending = true;
    changed.notify_all();
    changed.wait(lock, interrupt, [] { return false; });
    interrupted = interrupt.stop_requested();
  };
  ASSERT_TRUE(f.inject(text("가나다")));
  {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return ending; });
  }
  // Input that arrives while the borrowings go back stops that at once.
  ASSERT_TRUE(f.inject(key_down("KeyA")));
  f.thread.wait_idle();
  EXPECT_TRUE(interrupted);
  EXPECT_EQ(f.system.log(), (Lines{"unicode 0 down 3", "unicode 0 up 3", "key 0 down 0x0"}));
  // Once after the text (interrupted), once after the key.
  EXPECT_EQ(f.system.typing_ends, 2);
  // The hook uses this test's locals, which go before the thread does.
  f.system.while_ending = nullptr;
}

TEST(InputThread, DestroyedWhileTypingStopsAndJoins) {
  capture::FakeDisplays displays;
  input::FakeInputSystem system;
  TypingGate gate(system);
  {
    input::InputThread thread(system, displays, 1, nullptr);
    ASSERT_TRUE(thread.post(input::Text{repeat("a", 100)}, std::nullopt));
    ASSERT_TRUE(thread.post(input::Text{"later"}, std::nullopt));
    gate.wait_entered();
  }  // the gate is never opened: only the stop ends the post
  EXPECT_TRUE(system.posted.empty());
}

namespace {

Json key_event(const char* type, const char* code, bool ctrl = false) {
  return Json{{"type", type},     {"key", "x"},        {"code", code},     {"ctrlKey", ctrl},
              {"altKey", false}, {"shiftKey", false}, {"metaKey", false}};
}
Json button_event(const char* type, const char* button = "left") {
  return Json{{"type", type}, {"button", button}, {"x", 0.5}, {"y", 0.5}};
}

// The supporter's drag with Control held and a key down: left button
// (MouseButton 0), ControlLeft (virtual key 59), KeyC (8).
template <class F>
void press_button_control_and_c(F& f) {
  ASSERT_TRUE(f.inject(button_event("mouse_down")));
  ASSERT_TRUE(f.inject(key_event("key_down", "ControlLeft", true)));
  ASSERT_TRUE(f.inject(key_event("key_down", "KeyC", true)));
  f.thread->wait_idle();
}

Lines after(const Lines& all, std::size_t n) { return Lines(all.begin() + static_cast<long>(n), all.end()); }

// Like Fixture, with a thread that can be destroyed before the rest.
struct Session {
  capture::FakeDisplays displays;
  input::FakeInputSystem system;
  input::InputTarget target;
  std::optional<input::InputThread> thread;
  commands::CommandTable table;
  Session() {
    displays.displays = {{1, {0, 0, 1000, 1000}, true}};
    displays.main = 1;
    thread.emplace(system, displays, 4242, nullptr);
    commands::register_input_commands(table, target, *thread, displays);
  }
  Result<Json> inject(const Json& event) { return table.dispatch("inject_input", Json{{"event", event}}); }
};

}  // namespace

TEST(InputThread, EveryEndOfTheSessionReleasesWhatIsHeldNewestFirst) {
  // stop_stream (also what peer teardown and a lost path come to), a
  // restart, and the agent's exit.
  struct Case {
    const char* name;
    std::function<void(Session&)> end;
  } cases[] = {
      {"stop_stream",
       [](Session& s) {
         s.target.set(std::nullopt);
         s.thread->wait_idle();
       }},
      {"restart", [](Session& s) { EXPECT_TRUE(s.thread->finish(std::chrono::seconds(30))); }},
      {"exit", [](Session& s) { s.thread.reset(); }},
  };
  for (const Case& c : cases) {
    Lines order;  // written by the input thread only, read after it is done; outlives it
    Session s;
    s.target.set(input::ScreenRect{0, 0, 100, 100});
    press_button_control_and_c(s);
    ASSERT_EQ(s.system.posted.size(), 4u) << c.name;  // move, press, two keys
    const int ends_before = s.system.typing_ends;
    s.system.while_ending = [&](std::stop_token) { order.push_back("keymap"); };
    s.system.before_record = [&](const input::PostedEvent& e) { order.push_back(describe(e)); };
    c.end(s);
    EXPECT_EQ(after(s.system.log(), 4), (Lines{"release key 8", "release key 59", "release button 0"})) << c.name;
    // Released before the keymap goes back.
    ASSERT_FALSE(order.empty()) << c.name;
    EXPECT_EQ(order.front(), "release key 8") << c.name;
    EXPECT_EQ(order.back(), "keymap") << c.name;
    EXPECT_GT(s.system.typing_ends, ends_before) << c.name;
  }
}

TEST(InputThread, WhatTheSupporterReleasedIsNotReleasedAgain) {
  Session f;
  press_button_control_and_c(f);
  ASSERT_TRUE(f.inject(key_event("key_up", "KeyC", true)));
  ASSERT_TRUE(f.inject(button_event("mouse_up")));
  // A key without a mapping holds nothing.
  ASSERT_TRUE(f.inject(key_event("key_down", "Numpad5")));
  f.thread->wait_idle();
  const std::size_t n = f.system.posted.size();
  f.target.set(std::nullopt);
  f.thread->wait_idle();
  EXPECT_EQ(after(f.system.log(), n), Lines{"release key 59"});
  // Nothing is held any more: a second end releases nothing.
  f.target.set(std::nullopt);
  f.thread->wait_idle();
  EXPECT_EQ(f.system.posted.size(), n + 1);
}

TEST(InputThread, AReleaseIsNeverRefusedForAFullQueue) {
  Fixture f;
  TypingGate gate(f.system);
  ASSERT_TRUE(f.inject(text("a")));
  gate.wait_entered();  // posting; the queue is empty now
  ASSERT_TRUE(f.inject(button_event("mouse_down", "right")));
  ASSERT_TRUE(f.inject(key_event("key_down", "ShiftLeft")));
  // Keys without a mapping hold nothing: ordinary events that fill the queue.
  for (std::size_t i = 0; i < input::kMaxQueuedEvents; ++i) {
    if (!f.inject(key_event("key_up", "Numpad5"))) break;
  }
  auto refused = f.inject(key_event("key_up", "KeyQ"));  // Q is not down: an ordinary event
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), input::kBacklogError);
  // The releases of what the queue presses go in all the same, once each.
  EXPECT_TRUE(f.inject(button_event("mouse_up", "right")));
  EXPECT_TRUE(f.inject(key_event("key_up", "ShiftLeft")));
  EXPECT_FALSE(f.inject(button_event("mouse_up", "right")));
  EXPECT_FALSE(f.inject(key_event("key_up", "ShiftLeft")));

  gate.open();
  f.thread.wait_idle();
  const Lines log = f.system.log();
  ASSERT_GE(log.size(), 2u);
  EXPECT_EQ(Lines(log.end() - 2, log.end()), (Lines{"mouse 4 1 (500,500)", "key 56 up 0x0"}));
  // Nothing stays held: the end of the session has nothing to release.
  const std::size_t n = f.system.posted.size();
  f.target.set(std::nullopt);
  f.thread.wait_idle();
  EXPECT_EQ(f.system.posted.size(), n);
}

TEST(InputThread, TheQueueIsBoundedInBytes) {
  // Events that skip the decoder's limits (posted directly) still cannot
  // make the queue hold more than its byte bound.
  capture::FakeDisplays displays;
  input::FakeInputSystem system;
  TypingGate gate(system);
  input::InputThread thread(system, displays, 1, nullptr);
  ASSERT_TRUE(thread.post(input::Text{"a"}, std::nullopt));
  gate.wait_entered();
  const std::string big(300 * 1024, 'k');
  std::size_t accepted = 0;
  Result<void> last;
  for (int i = 0; i < 10 && (last = thread.post(input::KeyDown{{big, "KeyA"}}, std::nullopt)); ++i) ++accepted;
  EXPECT_EQ(accepted, input::kMaxQueuedBytes / (big.size() + sizeof(input::RemoteInputEvent)));
  ASSERT_FALSE(last);
  EXPECT_EQ(last.error(), input::kBacklogError);
  // Small events still fit.
  EXPECT_TRUE(thread.post(input::MouseMove{0.5, 0.5}, std::nullopt));
  gate.open();
  thread.wait_idle();
}

TEST(InputThread, AnEventThatThrowsFailsAloneAndTheThreadGoesOn) {
  Fixture f;
  f.system.before_record = [](const input::PostedEvent& e) {
    if (e.kind == input::PostedEvent::Kind::kKey && e.virtual_key == 11) throw std::out_of_range("map::at");
  };
  ASSERT_TRUE(f.inject(key_event("key_down", "KeyA")));
  ASSERT_TRUE(f.inject(key_event("key_down", "KeyB")));  // throws
  ASSERT_TRUE(f.inject(key_event("key_down", "KeyC")));
  f.thread.wait_idle();
  EXPECT_EQ(f.reported(), Lines{input::kInputBrokeError});
  EXPECT_EQ(f.system.log(), (Lines{"key 0 down 0x0", "key 8 down 0x0"}));
  // The keymap went back after the failed event, and again once idle.
  EXPECT_GE(f.system.typing_ends, 2);
}

TEST(InputThread, TheKeymapGoesBackWhenInputThatInterruptedItIsDropped) {
  // Input arrives while the borrowed codes go back, then stop_stream drops
  // it before it is posted: the giving back must still be finished.
  Fixture f;
  std::mutex mutex;
  std::condition_variable_any changed;
  int calls = 0;
  bool interrupted = false;
  bool go_on = false;
  bool last_call_whole = false;
  f.system.while_ending = [&](std::stop_token interrupt) {
    std::unique_lock lock(mutex);
    if (++calls == 1) {
      changed.notify_all();
      changed.wait(lock, interrupt, [] { return false; });
      interrupted = interrupt.stop_requested();
      changed.notify_all();
      changed.wait(lock, [&] { return go_on; });  // the test drops the input meanwhile
      return;
    }
    last_call_whole = !interrupt.stop_requested();
  };
  ASSERT_TRUE(f.inject(text("가나다")));
  {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return calls == 1; });
  }
  ASSERT_TRUE(f.inject(key_down("KeyA")));
  {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return interrupted; });
  }
  f.target.set(std::nullopt);  // stop_stream drops the key
  {
    std::lock_guard lock(mutex);
    go_on = true;
    changed.notify_all();
  }
  f.thread.wait_idle();
  EXPECT_EQ(f.system.log(), (Lines{"unicode 0 down 3", "unicode 0 up 3"}));
  {
    std::lock_guard lock(mutex);
    EXPECT_GE(calls, 2);
    EXPECT_TRUE(last_call_whole);
  }
  // The hook uses this test's locals, which go before the thread does.
  f.system.while_ending = nullptr;
}
