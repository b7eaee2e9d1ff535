// The input events of tests/fixtures/input-events.json: the viewer builds the
// accepted ones (tests/js/wire-schemas.test.js checks that), so the native
// reading must take every one of them as the event it names, and refuse the
// others as the page-side check does.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <variant>

#include "input/remote_event.h"

using namespace palomir;

namespace {

Json fixture() {
  std::ifstream in(std::filesystem::path(PALOMIR_TEST_FIXTURES) / "input-events.json");
  return Json::parse(in);
}

// The variant's index in the order of the wire's type names.
std::size_t index_of(const std::string& type) {
  static const char* const kTypes[] = {"mouse_move", "mouse_down", "mouse_up", "mouse_wheel",
                                       "key_down",   "key_up",     "text"};
  for (std::size_t i = 0; i < std::size(kTypes); ++i)
    if (type == kTypes[i]) return i;
  return std::size(kTypes);
}

}  // namespace

TEST(InputEventsFixture, WhatTheViewerBuildsIsRead) {
  const Json events = fixture().at("accepted");
  ASSERT_FALSE(events.empty());
  for (const Json& event : events) {
    auto decoded = input::decode_event(event);
    ASSERT_TRUE(decoded) << event.dump() << ": " << decoded.error();
    EXPECT_EQ(decoded->index(), index_of(event.at("type").get<std::string>())) << event.dump();
  }
  // Spot checks that the members land where they belong.
  auto wheel = input::decode_event(events.at(4));
  ASSERT_TRUE(wheel);
  EXPECT_EQ(std::get<input::MouseWheel>(*wheel), (input::MouseWheel{0, -120, 0.3, 0.25}));
  auto key = input::decode_event(events.at(5));
  ASSERT_TRUE(key);
  EXPECT_EQ(std::get<input::KeyDown>(*key).code, "KeyA");
  EXPECT_TRUE(std::get<input::KeyDown>(*key).shift_key);
  auto text = input::decode_event(events.at(8));
  ASSERT_TRUE(text);
  EXPECT_EQ(std::get<input::Text>(*text).text, "안녕 😀");
}

TEST(InputEventsFixture, WhatThePageRefusesIsRefused) {
  const Json events = fixture().at("refused");
  ASSERT_FALSE(events.empty());
  for (const Json& event : events) EXPECT_FALSE(input::decode_event(event)) << event.dump().substr(0, 80);
}
