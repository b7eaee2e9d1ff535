#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "permissions/permissions_fake.h"
#include "commands/command_table.h"
#include "commands/commands_system.h"
#include "commands/opener.h"

using namespace palomir;

namespace {

class FakeOpener : public commands::Opener {
 public:
  std::vector<std::string> opened;
  std::string cause;  // fails with this when not empty
  Result<void> open(std::string_view target) override {
    opened.emplace_back(target);
    if (!cause.empty()) return fail(cause);
    return {};
  }
};

class FakeSettings : public commands::SettingsPanel {
 public:
  std::vector<std::string> opened;
  std::string cause;  // fails with this when not empty
  Result<void> open(std::string_view which) override {
    opened.emplace_back(which);
    if (!cause.empty()) return fail(cause);
    return {};
  }
};

class SystemCommands : public ::testing::Test {
 protected:
  SystemCommands() {
    commands::register_system_commands(table, opener, settings, perms, [this] { ++restarts; });
  }
  Result<Json> call(const std::string& name, Json args = Json::object()) { return table.dispatch(name, args); }

  FakeOpener opener;
  FakeSettings settings;
  permissions::FakePermissions perms;
  int restarts = 0;
  commands::CommandTable table;
};

TEST_F(SystemCommands, OnlyExactlyInputOpensTheInputSettings) {
  struct Case {
    const char* which;
    const char* panel;
  };
  const Case cases[] = {{"input", "input"}, {"screen", "screen"}, {"", "screen"},
                        {"Input", "screen"}, {"input ", "screen"}, {"입력", "screen"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.which);
    settings.opened.clear();
    auto r = call("open_permission_settings", {{"which", c.which}});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, Json(nullptr));
    EXPECT_EQ(settings.opened, std::vector<std::string>{c.panel});
  }
  // No address of another system reaches the opener.
  EXPECT_TRUE(opener.opened.empty());
}

TEST(SettingsCommand, NamesTheDesktopsOwnPanelOrNone) {
  struct Case {
    const char* which;
    const char* desktop;
    std::optional<std::vector<std::string>> command;
  };
  const Case cases[] = {
      {"screen", "GNOME", std::vector<std::string>{"gnome-control-center", "sharing"}},
      {"input", "ubuntu:GNOME", std::vector<std::string>{"gnome-control-center", "privacy"}},
      {"screen", "GNOME-Classic:GNOME", std::vector<std::string>{"gnome-control-center", "sharing"}},
      {"screen", "GNOME-Flashback", std::nullopt},
      {"screen", "KDE", std::nullopt},
      {"input", "XFCE", std::nullopt},
      {"screen", "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.which) + " on " + c.desktop);
    EXPECT_EQ(commands::settings_command(c.which, c.desktop), c.command);
  }
}

TEST(SettingsCommand, ADesktopWithoutAPanelFailsWithTheCause) {
  commands::DesktopSettingsPanel panel(nullptr, "XFCE");
  auto r = panel.open("screen");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), commands::kNoSettingsPanel);
}

TEST_F(SystemCommands, OpenerFailuresCarryTheirCause) {
  settings.cause = commands::kNoSettingsPanel;
  auto r = call("open_permission_settings", {{"which", "screen"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), std::string("설정을 열지 못했습니다: ") + commands::kNoSettingsPanel);

  opener.cause = "/Applications 경로가 없습니다";
  r = call("open_applications_folder");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "폴더를 열지 못했습니다: /Applications 경로가 없습니다");
}

TEST_F(SystemCommands, SettingsWithoutStringOpensNothing) {
  for (const Json& args : {Json::object(), Json{{"which", 1}}, Json{{"which", nullptr}}}) {
    auto r = call("open_permission_settings", args);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("which"), std::string::npos);
  }
  EXPECT_TRUE(opener.opened.empty());
  EXPECT_TRUE(settings.opened.empty());
}

TEST_F(SystemCommands, ApplicationsFolderIsAlwaysTheSystemOne) {
  perms.path = "/private/var/folders/x/AppTranslocation/ABC/d/Palomir Agent.app/Contents/MacOS/agent";
  auto r = call("open_applications_folder");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, Json(nullptr));
  EXPECT_EQ(opener.opened, std::vector<std::string>{"/Applications"});
}

TEST_F(SystemCommands, RestartHandsOverToTheRestarter) {
  EXPECT_EQ(restarts, 0);
  (void)call("restart_app");
  EXPECT_EQ(restarts, 1);
  EXPECT_TRUE(opener.opened.empty());
}

TEST_F(SystemCommands, PermissionsInStatedOrder) {
  perms.screen = false;
  perms.input = true;
  auto r = call("get_permissions");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->dump(), R"({"screen":false,"input":true,"applicable":true})");
  perms.screen = true;
  perms.input = false;
  EXPECT_EQ(call("get_permissions")->dump(), R"({"screen":true,"input":false,"applicable":true})");
  EXPECT_EQ(perms.requests, 0);  // asking never prompts
}

TEST_F(SystemCommands, RequestScreenPermissionAnswersBoolean) {
  auto r = call("request_screen_permission");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, Json(false));
  perms.grant_on_request = true;
  EXPECT_EQ(*call("request_screen_permission"), Json(true));
  EXPECT_EQ(perms.requests, 2);
}

TEST_F(SystemCommands, InstallStateInStatedOrder) {
  perms.path = "/Applications/Palomir Agent.app/Contents/MacOS/agent";
  EXPECT_EQ(call("get_install_state")->dump(),
            R"({"translocated":false,"in_applications":true,"path":"/Applications/Palomir Agent.app/Contents/MacOS/agent"})");
  perms.path.reset();
  EXPECT_EQ(call("get_install_state")->dump(), R"({"translocated":false,"in_applications":false,"path":""})");
}

}  // namespace
