#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "capture/displays_fake.h"
#include "capture/monitors.h"
#include "commands/command_table.h"
#include "commands/commands_monitors.h"

using namespace palomir;
using capture::FakeDisplays;

namespace {

FakeDisplays builtin_and_two_external() {
  FakeDisplays d;
  d.displays = {{11, {0, 0, 1512, 982}, true},
                {22, {-1920, 0, 1920, 1080}, false},
                {33, {1512, -300.5, 2560, 1440}, false}};
  d.main = 11;
  return d;
}

}  // namespace

TEST(Monitors, OneBuiltInDisplay) {
  FakeDisplays d;
  d.displays = {{7, {0, 0, 1920, 1080}, true}};
  d.main = 7;
  auto list = capture::list_monitors(d);
  ASSERT_TRUE(list);
  EXPECT_EQ(capture::to_json(*list).dump(),
            R"([{"id":0,"name":"내장 디스플레이","left":0,"top":0,"width":1920,"height":1080,"is_primary":true}])");
}

TEST(Monitors, ExternalDisplaysAreNumberedByPosition) {
  auto d = builtin_and_two_external();
  auto list = capture::list_monitors(d);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0], (capture::MonitorInfo{0, "내장 디스플레이", 0, 0, 1512, 982, true}));
  EXPECT_EQ((*list)[1], (capture::MonitorInfo{1, "디스플레이 2", -1920, 0, 1920, 1080, false}));
  // -300.5 drops its fraction toward zero.
  EXPECT_EQ((*list)[2], (capture::MonitorInfo{2, "디스플레이 3", 1512, -300, 2560, 1440, false}));
}

TEST(Monitors, TwoExternalOnlyAreDisplayOneAndTwo) {
  FakeDisplays d;
  d.displays = {{1, {0, 0, 800, 600}}, {2, {800, 0, 800, 600}}};
  d.main = 2;
  auto list = capture::list_monitors(d);
  ASSERT_TRUE(list);
  EXPECT_EQ((*list)[0].name, "디스플레이 1");
  EXPECT_EQ((*list)[1].name, "디스플레이 2");
  EXPECT_FALSE((*list)[0].is_primary);
  EXPECT_TRUE((*list)[1].is_primary);
}

TEST(Monitors, BoundsConversions) {
  const double nan = std::nan("");
  struct Case {
    double value;
    int32_t coordinate;
    uint32_t size;
  } cases[] = {
      {100.7, 100, 100},          {-0.5, 0, 0},
      {-1920.9, -1920, 0},        {nan, 0, 0},
      {3e9, 2147483647, 3000000000u}, {-3e9, -2147483647 - 1, 0},
      {5e9, 2147483647, 4294967295u}, {std::numeric_limits<double>::infinity(), 2147483647, 4294967295u},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(capture::to_coordinate(c.value), c.coordinate) << c.value;
    EXPECT_EQ(capture::to_size(c.value), c.size) << c.value;
  }
}

TEST(Monitors, NanAndNegativeSizesBecomeZero) {
  FakeDisplays d;
  d.displays = {{1, {std::nan(""), 100.7, -5, std::nan("")}}};
  d.main = 1;
  auto list = capture::list_monitors(d);
  ASSERT_TRUE(list);
  EXPECT_EQ((*list)[0], (capture::MonitorInfo{0, "디스플레이 1", 0, 100, 0, 0, true}));
}

TEST(Monitors, ListErrorCarriesTheSignedCode) {
  FakeDisplays d = builtin_and_two_external();
  d.error_code = -1001;
  auto list = capture::list_monitors(d);
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error(), "디스플레이 조회 실패: -1001");
  EXPECT_EQ(capture::display_for(d, 0).error(), "디스플레이 조회 실패: -1001");
  EXPECT_FALSE(capture::monitor_rect(d, 0));
}

TEST(Monitors, EmptyList) {
  FakeDisplays d;
  EXPECT_EQ(capture::list_monitors(d).error(), "잡을 수 있는 화면이 없습니다.");
  EXPECT_FALSE(capture::monitor_rect(d, 0));
  EXPECT_EQ(capture::display_for(d, 0).error(), "모니터를 찾을 수 없습니다.");
}

TEST(Monitors, DisplayForAndRect) {
  auto d = builtin_and_two_external();
  EXPECT_EQ(*capture::display_for(d, 1), 22u);
  EXPECT_EQ(capture::display_for(d, 3).error(), "모니터를 찾을 수 없습니다.");
  EXPECT_EQ(*capture::monitor_rect(d, 1), (capture::ScreenRect{-1920, 0, 1920, 1080}));
  EXPECT_FALSE(capture::monitor_rect(d, 3));
}

TEST(Monitors, DisconnectShiftsIds) {
  auto d = builtin_and_two_external();
  d.displays.erase(d.displays.begin());
  auto list = capture::list_monitors(d);
  ASSERT_TRUE(list);
  EXPECT_EQ((*list)[0].id, 0u);
  EXPECT_EQ((*list)[0].name, "디스플레이 1");
  EXPECT_EQ((*list)[0].left, -1920);
}

TEST(Monitors, DisplayVanishingBetweenTheTwoCallsShortensTheList) {
  auto d = builtin_and_two_external();
  d.vanish_on_second_call = 1;
  auto list = capture::list_monitors(d);
  ASSERT_TRUE(list);
  EXPECT_EQ(list->size(), 2u);
}

TEST(Monitors, GetMonitorsCommand) {
  auto d = builtin_and_two_external();
  commands::CommandTable table;
  commands::register_monitor_commands(table, d);
  auto result = table.dispatch("get_monitors", palomir::Json::object({{"extra", 1}}));
  ASSERT_TRUE(result);
  ASSERT_EQ(result->size(), 3u);
  std::string keys;
  for (auto& [k, v] : (*result)[0].items()) keys += k + ",";
  EXPECT_EQ(keys, "id,name,left,top,width,height,is_primary,");
  d.displays.clear();
  EXPECT_EQ(table.dispatch("get_monitors", palomir::Json::object()).error(), "잡을 수 있는 화면이 없습니다.");
}
