#include <gtest/gtest.h>

#include "platform/x11/displays_x11.h"
#include "capture/monitors.h"
#include "x11/x_server.h"

using namespace palomir;

TEST(X11Displays, DefaultLayoutPutsTheSecondMonitorLeftOfTheMain) {
  auto server = palomir::testing::XServer::monitors();
  capture::X11Displays displays(server->name().c_str());
  auto list = capture::list_monitors(displays);
  ASSERT_TRUE(list) << list.error();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0], (capture::MonitorInfo{0, "디스플레이 1", 0, 0, 1920, 1080, true}));
  EXPECT_EQ((*list)[1], (capture::MonitorInfo{1, "디스플레이 2", -1920, 0, 1920, 1080, false}));
}

TEST(X11Displays, MixedSizesAndASecondaryAbove) {
  auto server = palomir::testing::XServer::monitors({"1440x900+0+1080*", "1920x1080+0+0"});
  capture::X11Displays displays(server->name().c_str());
  auto list = capture::list_monitors(displays);
  ASSERT_TRUE(list) << list.error();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0], (capture::MonitorInfo{0, "디스플레이 1", 0, 0, 1440, 900, true}));
  EXPECT_EQ((*list)[1], (capture::MonitorInfo{1, "디스플레이 2", 0, -1080, 1920, 1080, false}));
  EXPECT_EQ(*capture::monitor_rect(displays, 1), (capture::ScreenRect{0, -1080, 1920, 1080}));
  EXPECT_FALSE(capture::monitor_rect(displays, 2));
}

TEST(X11Displays, XvfbIsOneMainDisplay) {
  auto server = palomir::testing::XServer::xvfb(1280, 800);
  capture::X11Displays displays(server->name().c_str());
  auto list = capture::list_monitors(displays);
  ASSERT_TRUE(list) << list.error();
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].width, 1280u);
  EXPECT_EQ((*list)[0].height, 800u);
  EXPECT_TRUE((*list)[0].is_primary);
}

TEST(X11Displays, NoServerIsAListError) {
  capture::X11Displays displays(":999");
  auto list = capture::list_monitors(displays);
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error(), "디스플레이 조회 실패: -1");
}
