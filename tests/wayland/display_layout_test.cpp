// The monitor list made from GetCurrentState replies, without mutter: the
// replies are recorded (or shaped like real ones) in fixtures/.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>

#include "platform/gnome/display_layout.h"

namespace palomir::platform::gnome {
namespace {

MonitorSpec spec_from(const nlohmann::json& j) {
  return {j.at(0).get<std::string>(), j.at(1).get<std::string>(), j.at(2).get<std::string>(), j.at(3).get<std::string>()};
}

CurrentState load(const std::string& name) {
  std::ifstream in(std::string(PALOMIR_WAYLAND_TEST_DIR) + "/fixtures/" + name);
  const auto j = nlohmann::json::parse(in);
  CurrentState state;
  state.serial = j.at("serial");
  for (const auto& m : j.at("monitors")) {
    PhysicalMonitor pm;
    pm.spec = spec_from(m.at("spec"));
    for (const auto& mode : m.at("modes"))
      pm.modes.push_back({mode.at("id"), mode.at("width"), mode.at("height"), mode.at("refresh"),
                          mode.at("preferred_scale"), mode.at("current")});
    pm.display_name = m.at("display-name");
    pm.builtin_property = m.at("is-builtin");
    state.monitors.push_back(pm);
  }
  for (const auto& l : j.at("logical_monitors")) {
    LogicalMonitor lm;
    lm.x = l.at("x");
    lm.y = l.at("y");
    lm.scale = l.at("scale");
    lm.transform = l.at("transform");
    lm.primary = l.at("primary");
    for (const auto& s : l.at("monitors")) lm.monitors.push_back(spec_from(s));
    state.logical_monitors.push_back(lm);
  }
  state.layout_mode = j.at("layout-mode") == 1 ? LayoutMode::logical : LayoutMode::physical;
  return state;
}

struct Want {
  std::string connector, name;
  int x, y, width, height, pixel_width, pixel_height;
  double scale;
  bool primary, builtin;
};

void expect_monitors(const std::vector<Monitor>& got, const std::vector<Want>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(want[i].connector);
    EXPECT_EQ(got[i].connector, want[i].connector);
    EXPECT_EQ(got[i].display_name, want[i].name);
    EXPECT_EQ(got[i].x, want[i].x);
    EXPECT_EQ(got[i].y, want[i].y);
    EXPECT_EQ(got[i].width, want[i].width);
    EXPECT_EQ(got[i].height, want[i].height);
    EXPECT_EQ(got[i].pixel_width, want[i].pixel_width);
    EXPECT_EQ(got[i].pixel_height, want[i].pixel_height);
    EXPECT_DOUBLE_EQ(got[i].scale, want[i].scale);
    EXPECT_EQ(got[i].primary, want[i].primary);
    EXPECT_EQ(got[i].builtin, want[i].builtin);
  }
}

TEST(DisplayLayout, RecordedRepliesGiveTheLogicalLayoutPrimaryFirst) {
  const struct {
    const char* fixture;
    std::vector<Want> want;
  } cases[] = {
      {"display-config-two-virtual.json",
       {{"Meta-0", "MetaVendor", 0, 0, 1280, 720, 1280, 720, 1, true, false},
        {"Meta-1", "MetaVendor", 1280, 0, 800, 600, 800, 600, 1, false, false}}},
      // Logical layout: the scaled panel takes half its pixels in points;
      // the switched-off monitor is not listed; the primary is listed first
      // although mutter gives it second.
      {"display-config-laptop-scaled.json",
       {{"DP-1", "Dell Inc. 27\"", 0, 0, 2560, 1440, 2560, 1440, 1, true, false},
        {"eDP-1", "Built-in display", 2560, 360, 1440, 900, 2880, 1800, 2, false, true}}},
      // The origin moves to the primary's top-left, which leaves the
      // portrait monitor at negative points; a mirror is listed once, by its
      // first connector.
      {"display-config-rotated-mirrored.json",
       {{"eDP-1", "Built-in display", 0, 0, 1920, 1080, 1920, 1080, 1, true, true},
        {"DP-2", "Dell 24\"", -1080, -420, 1080, 1920, 1080, 1920, 1, false, false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fixture);
    auto monitors = monitors_from_state(load(c.fixture));
    ASSERT_TRUE(monitors) << monitors.error();
    expect_monitors(*monitors, c.want);
  }
}

TEST(DisplayLayout, PhysicalLayoutKeepsPixelsAsLayoutUnits) {
  auto state = load("display-config-laptop-scaled.json");
  state.layout_mode = LayoutMode::physical;
  auto monitors = monitors_from_state(state);
  ASSERT_TRUE(monitors);
  EXPECT_EQ((*monitors)[1].width, 2880);
  EXPECT_EQ((*monitors)[1].height, 1800);
}

TEST(DisplayLayout, WithoutAPrimaryTheFirstInTheReplyLeads) {
  auto state = load("display-config-two-virtual.json");
  for (auto& l : state.logical_monitors) l.primary = false;
  std::swap(state.logical_monitors[0], state.logical_monitors[1]);
  auto monitors = monitors_from_state(state);
  ASSERT_TRUE(monitors);
  EXPECT_EQ((*monitors)[0].connector, "Meta-1");
  EXPECT_TRUE((*monitors)[0].primary);
  EXPECT_EQ((*monitors)[0].x, 0);
  EXPECT_EQ((*monitors)[1].x, -1280);
}

TEST(DisplayLayout, RepliesThatNameNoUsableMonitorFail) {
  auto none = load("display-config-two-virtual.json");
  none.logical_monitors.clear();
  EXPECT_FALSE(monitors_from_state(none));

  auto unknown = load("display-config-two-virtual.json");
  unknown.logical_monitors[1].monitors[0].connector = "DP-9";
  auto r = monitors_from_state(unknown);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "모니터 정보를 읽지 못했습니다.");
}

TEST(DisplayLayout, BuiltInPanelsByConnectorType) {
  for (const char* c : {"eDP-1", "eDP-2", "LVDS-1", "DSI-1"}) EXPECT_TRUE(is_builtin_connector(c)) << c;
  for (const char* c : {"DP-1", "HDMI-A-1", "DVI-D-1", "Meta-0", "VGA-1", ""}) EXPECT_FALSE(is_builtin_connector(c)) << c;
}

}  // namespace
}  // namespace palomir::platform::gnome
