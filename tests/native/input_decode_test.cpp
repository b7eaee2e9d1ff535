#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "capture/displays_fake.h"
#include "input/input_fake.h"
#include "input/input_thread.h"
#include "commands/command_table.h"
#include "commands/commands_input.h"

using namespace palomir;

namespace {

struct Fixture {
  capture::FakeDisplays displays;
  input::FakeInputSystem system;
  input::InputTarget target;
  input::InputThread thread{system, displays, 4242, nullptr};
  commands::CommandTable table;
  Fixture() {
    displays.displays = {{1, {0, 0, 1440, 900}, true}};
    displays.main = 1;
    commands::register_input_commands(table, target, thread, displays);
  }
  // Answers as the command does; an accepted event has been posted when
  // this returns.
  Result<Json> inject(const std::string& event_json) {
    auto result = table.dispatch("inject_input", Json::parse(R"({"event":)" + event_json + "}"));
    thread.wait_idle();
    return result;
  }
};

}  // namespace

TEST(InputDecode, AcceptedEvents) {
  struct Case {
    const char* event;
    input::RemoteInputEvent expected;
  } cases[] = {
      {R"({"type":"mouse_move","x":0.25,"y":0.5})", input::MouseMove{0.25, 0.5}},
      // Integers are floats too.
      {R"({"type":"mouse_move","x":1,"y":0})", input::MouseMove{1.0, 0.0}},
      {R"({"y":0.5,"x":-3.5,"type":"mouse_move","button":"left"})", input::MouseMove{-3.5, 0.5}},
      {R"({"type":"mouse_down","button":"right","x":0.5,"y":0.5})", input::MouseDown{{"right", 0.5, 0.5}}},
      {R"({"type":"mouse_up","button":"Right","x":2,"y":-1})", input::MouseUp{{"Right", 2, -1}}},
      {R"({"type":"mouse_wheel","deltaX":-0.5,"deltaY":120,"x":0,"y":1})", input::MouseWheel{-0.5, 120, 0, 1}},
      {R"({"type":"key_down","key":"a","code":"KeyA","ctrlKey":false,"altKey":true,"shiftKey":false,"metaKey":true,"repeat":true,"timeStamp":9})",
       input::KeyDown{{"a", "KeyA", false, true, false, true}}},
      {R"({"type":"key_up","key":"Shift","code":"ShiftLeft","ctrlKey":false,"altKey":false,"shiftKey":false,"metaKey":false})",
       input::KeyUp{{"Shift", "ShiftLeft", false, false, false, false}}},
      {R"({"type":"text","text":"안녕 🙂"})", input::Text{"안녕 🙂"}},
      {R"({"type":"text","text":""})", input::Text{""}},
  };
  for (const auto& c : cases) {
    auto decoded = input::decode_event(Json::parse(c.event));
    ASSERT_TRUE(decoded) << c.event << ": " << decoded.error();
    ASSERT_EQ(decoded->index(), c.expected.index()) << c.event;
    EXPECT_TRUE(*decoded == c.expected) << c.event;  // every member of the alternative
  }
}

TEST(InputDecode, RefusedEventsNameTheMemberAndPostNothing) {
  struct Case {
    const char* event;
    const char* names;  // what the complaint must mention
  } cases[] = {
      {R"({"type":"mouse_down","x":0.5,"y":0.5})", "'button'"},
      {R"({"type":"key_down","key":"a","code":"KeyA","ctrlKey":false,"altKey":false,"shiftKey":false})",
       "'metaKey'"},
      {R"({"type":"key_down","key":"a","code":"KeyA","ctrlKey":1,"altKey":false,"shiftKey":false,"metaKey":false})",
       "'ctrlKey'"},
      {R"({"type":"key_up","key":"a","code":"KeyA","ctrlKey":false,"altKey":"false","shiftKey":false,"metaKey":false})",
       "'altKey'"},
      {R"({"type":"mouse_move","x":"0.5","y":0.5})", "'x'"},
      {R"({"type":"mouse_move","x":0.5})", "'y'"},
      {R"({"type":"mouse_move","x":0.5,"y":null})", "'y'"},
      {R"({"type":"mouse_wheel","deltaX":0,"x":0,"y":0})", "'deltaY'"},
      {R"({"type":"mouse_up","button":1,"x":0,"y":0})", "'button'"},
      {R"({"type":"text","text":5})", "'text'"},
      {R"({"type":"text"})", "'text'"},
      {R"({"x":0,"y":0})", "'type'"},
      {R"({"type":5,"x":0,"y":0})", "'type'"},
      {R"({"type":"Mouse_move","x":0,"y":0})", "\"Mouse_move\""},
      {R"([1,2])", "객체"},
      {R"("mouse_move")", "객체"},
  };
  for (const auto& c : cases) {
    Fixture f;
    auto result = f.inject(c.event);
    ASSERT_FALSE(result) << c.event;
    const std::string& error = result.error();
    EXPECT_NE(error.find("inject_input"), std::string::npos) << error;
    EXPECT_NE(error.find("'event'"), std::string::npos) << error;
    EXPECT_NE(error.find(c.names), std::string::npos) << c.event << " -> " << error;
    EXPECT_TRUE(f.system.posted.empty()) << c.event;
    EXPECT_EQ(f.system.sources_created, 0) << c.event;
  }
}

TEST(InputDecode, UnknownTypeListsTheSevenKinds) {
  Fixture f;
  auto result = f.inject(R"({"type":"scroll","x":0,"y":0})");
  ASSERT_FALSE(result);
  for (const char* kind : {"\"mouse_move\"", "\"mouse_down\"", "\"mouse_up\"", "\"mouse_wheel\"", "\"key_down\"",
                           "\"key_up\"", "\"text\"", "\"scroll\""}) {
    EXPECT_NE(result.error().find(kind), std::string::npos) << kind << " in " << result.error();
  }
  EXPECT_TRUE(f.system.posted.empty());
}

TEST(InputDecode, MissingEventArgumentIsRefused) {
  Fixture f;
  for (const char* args : {R"({})", R"({"Event":{"type":"text","text":"a"}})"}) {
    auto result = f.table.dispatch("inject_input", Json::parse(args));
    ASSERT_FALSE(result) << args;
    EXPECT_NE(result.error().find("inject_input"), std::string::npos);
    EXPECT_NE(result.error().find("'event'"), std::string::npos);
  }
  EXPECT_TRUE(f.system.posted.empty());
}

TEST(InputDecode, AcceptedEventIsInjected) {
  Fixture f;
  auto result = f.inject(R"({"type":"mouse_move","x":0.5,"y":0.5,"button":7})");
  ASSERT_TRUE(result) << result.error();
  EXPECT_TRUE(result->is_null());
  EXPECT_EQ(f.system.log(), std::vector<std::string>{"mouse 5 0 (720,450)"});
}

namespace {

Json key_with(const std::string& key, const std::string& code) {
  return Json{{"type", "key_down"}, {"key", key},       {"code", code},    {"ctrlKey", false},
              {"altKey", false},    {"shiftKey", false}, {"metaKey", false}};
}
Json button_with(const std::string& button) {
  return Json{{"type", "mouse_down"}, {"button", button}, {"x", 0}, {"y", 0}};
}

long resident_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

std::string korean(std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += "가";  // three bytes each
  return s;
}

}  // namespace

TEST(InputDecode, KeyCodeAndButtonAreBoundedInBytes) {
  struct Case {
    Json event;
    const char* refused_member;  // null: accepted
  } cases[] = {
      {key_with(std::string(64, 'k'), std::string(64, 'c')), nullptr},
      {key_with(std::string(65, 'k'), "KeyA"), "'key'"},
      {key_with("a", std::string(65, 'c')), "'code'"},
      // Bytes, not characters: 22 syllables are 66 bytes.
      {key_with(korean(21), "KeyA"), nullptr},
      {key_with(korean(22), "KeyA"), "'key'"},
      {button_with(std::string(16, 'b')), nullptr},
      {button_with(std::string(17, 'b')), "'button'"},
      {Json{{"type", "mouse_up"}, {"button", std::string(1 << 20, 'b')}, {"x", 0}, {"y", 0}}, "'button'"},
  };
  for (const auto& c : cases) {
    auto decoded = input::decode_event(c.event);
    if (c.refused_member == nullptr) {
      EXPECT_TRUE(decoded) << c.event.dump().substr(0, 80);
      continue;
    }
    ASSERT_FALSE(decoded) << c.event.dump().substr(0, 80);
    EXPECT_NE(decoded.error().find(c.refused_member), std::string::npos) << decoded.error();
    EXPECT_NE(decoded.error().find("너무 깁니다"), std::string::npos) << decoded.error();
    EXPECT_LT(decoded.error().size(), 200u);  // the value itself is not quoted
  }
}

TEST(InputDecode, AGibibyteOfKeyEventsIsRefusedAtTheDoor) {
  // 4096 key events with 256 KiB strings once queued as about 1 GiB.
  Fixture f;
  const Json event = key_with(std::string(256 * 1024, 'k'), "KeyA");
  const long rss_before = resident_kib();
  std::size_t refused = 0;
  for (int i = 0; i < 4096; ++i) {
    auto result = f.table.dispatch("inject_input", Json{{"event", event}});
    if (!result && result.error().find("'key'") != std::string::npos) ++refused;
  }
  EXPECT_EQ(refused, 4096u);
  // For the record, not a test of speed or size: what the process grew by.
  ::testing::Test::RecordProperty("rss_growth_kib", std::to_string(resident_kib() - rss_before));
  f.thread.wait_idle();
  EXPECT_TRUE(f.system.posted.empty());
}
