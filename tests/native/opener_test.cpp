#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "commands/opener.h"
#include "commands/opener_xdg.h"

using namespace palomir;
namespace fs = std::filesystem;
using Args = std::vector<std::string>;

namespace {

TEST(PageOpener, OnlyWebMailAndPhoneAddresses) {
  struct Case {
    const char* url;
    bool allowed;
  };
  const Case cases[] = {
      {"https://example.com/download", true}, {"http://127.0.0.1:43127/", true},
      {"HTTPS://EXAMPLE.COM", true},          {"mailto:help@example.com", true},
      {"tel:+82-2-000-0000", true},           {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},         {"x-apple.systempreferences:x", false},
      {"/Applications", false},               {"https:/example.com", false},
      {"", false},                            {"ftp://example.com", false},
  };
  for (const Case& c : cases) EXPECT_EQ(commands::page_may_open(c.url), c.allowed) << c.url;
}

TEST(PageOpener, RefusedAddressNeverReachesTheOpener) {
  struct Recorder : commands::Opener {
    Args opened;
    Result<void> open(std::string_view t) override {
      opened.emplace_back(t);
      return {};
    }
  } rec;
  auto r = commands::open_for_page(rec, "file:///etc/passwd");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "열 수 없는 주소입니다: file:///etc/passwd");
  EXPECT_TRUE(rec.opened.empty());
  EXPECT_TRUE(commands::open_for_page(rec, "https://example.com"));
  EXPECT_EQ(rec.opened, Args{"https://example.com"});
}

TEST(XdgPieces, SchemeType) {
  using commands::xdg::scheme_type;
  EXPECT_EQ(scheme_type("x-apple.systempreferences:com.apple.preference.security?Privacy_ScreenCapture"),
            "x-scheme-handler/x-apple.systempreferences");
  EXPECT_EQ(scheme_type("HTTPS://x"), "x-scheme-handler/https");
  EXPECT_EQ(scheme_type("no-colon"), std::nullopt);
  EXPECT_EQ(scheme_type(":empty"), std::nullopt);
  EXPECT_EQ(scheme_type("1abc:x"), std::nullopt);
  EXPECT_EQ(scheme_type("a b:x"), std::nullopt);
}

TEST(XdgPieces, DesktopExecFromEntryGroupOnly) {
  const char* text =
      "# comment\n[Desktop Action new]\nExec=wrong\n[Desktop Entry]\nName=X\nExec = files --open %U \n"
      "[Other]\nExec=also-wrong\n";
  EXPECT_EQ(commands::xdg::desktop_exec(text), "files --open %U");
  EXPECT_EQ(commands::xdg::desktop_exec("[Desktop Entry]\nName=X\n"), std::nullopt);
}

TEST(XdgPieces, ExecArguments) {
  using commands::xdg::exec_arguments;
  struct Case {
    const char* exec;
    Args args;
  };
  const Case cases[] = {
      {"viewer %u", {"viewer", "T"}},
      {"viewer --new-window %U", {"viewer", "--new-window", "T"}},
      {"viewer", {"viewer", "T"}},  // no field code: target last
      {"viewer --url=%u", {"viewer", "--url=T"}},
      {"viewer %i %c %u", {"viewer", "T"}},
      {"viewer 100%% %f", {"viewer", "100%", "T"}},
      {R"("/opt/My App/run" "a \"q\" \\ \$x" %u)", {"/opt/My App/run", R"(a "q" \ $x)", "T"}},
      {R"("viewer\sspaced" %u)", {"viewer spaced", "T"}},
      {R"(viewer\sspaced %u)", {"viewer", "spaced", "T"}},  // an unescaped space still separates
      {"viewer %k %u", {"viewer", "/e.desktop", "T"}},
      {"viewer \"\" %u", {"viewer", "", "T"}},
  };
  for (const Case& c : cases) {
    auto r = exec_arguments(c.exec, "T", "/e.desktop");
    ASSERT_TRUE(r) << c.exec << ": " << r.error();
    EXPECT_EQ(*r, c.args) << c.exec;
  }
  // The target is one argument whatever it holds; nothing is re-split.
  auto r = exec_arguments("viewer %u", "x:a b;$(rm -rf ~)", "/e");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (Args{"viewer", "x:a b;$(rm -rf ~)"}));
  EXPECT_FALSE(exec_arguments("\"unterminated %u", "T", "/e"));
  EXPECT_FALSE(exec_arguments("   ", "T", "/e"));
}

// The real xdg-mime against private XDG directories with a handler script
// that writes down its arguments.
class XdgOpenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/palomir-opener-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    fs::create_directories(dir / "config");
    fs::create_directories(dir / "data/applications");
    fs::create_directories(dir / "sys");
    fs::create_directories(dir / "folder with space");
    for (const char* name : {"HOME", "XDG_CONFIG_HOME", "XDG_CONFIG_DIRS", "XDG_DATA_HOME", "XDG_DATA_DIRS",
                             "XDG_CURRENT_DESKTOP", "DESKTOP_SESSION"}) {
      const char* v = std::getenv(name);
      saved[name] = v != nullptr ? std::optional<std::string>(v) : std::nullopt;
    }
    setenv("HOME", dir.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
    setenv("XDG_CONFIG_DIRS", (dir / "sys").c_str(), 1);
    setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
    setenv("XDG_DATA_DIRS", (dir / "sys").c_str(), 1);
    unsetenv("XDG_CURRENT_DESKTOP");
    unsetenv("DESKTOP_SESSION");

    const fs::path handler = dir / "handler.sh";
    write(handler, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$0.out.tmp\"\nmv \"$0.out.tmp\" \"$0.out\"\n");
    chmod(handler.c_str(), 0755);
    write(dir / "data/applications/palomir-test.desktop",
          "[Desktop Entry]\nType=Application\nName=Test\nExec=" + handler.string() + " --from-test %u\n");
    // Executable, so xdg-mime accepts it, but its interpreter is missing.
    const fs::path broken = dir / "broken-handler";
    write(broken, "#!/nonexistent/interpreter\n");
    chmod(broken.c_str(), 0755);
    write(dir / "data/applications/palomir-broken.desktop",
          "[Desktop Entry]\nType=Application\nName=Broken\nExec=" + broken.string() + " %u\n");
    write(dir / "config/mimeapps.list",
          "[Default Applications]\nx-scheme-handler/x-palomir-test=palomir-test.desktop\n"
          "inode/directory=palomir-test.desktop\nx-scheme-handler/x-palomir-broken=palomir-broken.desktop\n");
  }
  void TearDown() override {
    // A handler may still be ending when its test is done; the reaper must
    // have waited for it before it goes, or it stays a child of this process
    // and Restart.ChildrenLeftBehindAreReaped counts it as its own.
    for (int i = 0; i < 1500 && reaper.watched() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(reaper.watched(), 0u);
    for (const auto& [name, value] : saved) {
      if (value) {
        setenv(name.c_str(), value->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
    fs::remove_all(dir);
  }

  static void write(const fs::path& p, const std::string& text) { std::ofstream(p) << text; }

  // The handler's arguments, once it has run.
  std::optional<Args> handler_args() {
    const fs::path out = dir / "handler.sh.out";
    for (int i = 0; i < 1500 && !fs::exists(out); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (!fs::exists(out)) return std::nullopt;
    std::ifstream in(out);
    Args args;
    for (std::string line; std::getline(in, line);) args.push_back(line);
    return args;
  }

  fs::path dir;
  std::map<std::string, std::optional<std::string>> saved;
  commands::ChildReaper reaper;
  // The real xdg-mime is a shell script: on a loaded machine it may take
  // seconds, and these tests are not about its speed.
  commands::XdgOpener opener{&reaper, "xdg-mime", std::chrono::seconds(120)};
};

TEST_F(XdgOpenerTest, RunsTheRegisteredHandlerWithTheAddress) {
  auto r = opener.open("x-palomir-test:pane?Privacy_Accessibility with space");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(handler_args(), (Args{"--from-test", "x-palomir-test:pane?Privacy_Accessibility with space"}));
  // The handler has ended; the reaper waited for it.
  for (int i = 0; i < 1500 && reaper.watched() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(reaper.watched(), 0u);
}

TEST_F(XdgOpenerTest, OpensAFolderWithTheDirectoryHandler) {
  const std::string folder = (dir / "folder with space").string();
  auto r = opener.open(folder);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(handler_args(), (Args{"--from-test", folder}));
}

TEST_F(XdgOpenerTest, NoHandlerIsARealFailure) {
  auto r = opener.open("x-apple.systempreferences:com.apple.preference.security?Privacy_ScreenCapture");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "x-scheme-handler/x-apple.systempreferences에 등록된 기본 프로그램이 없습니다");
}

TEST_F(XdgOpenerTest, FailuresNameTheirCause) {
  auto r = opener.open((dir / "Applications").string());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), (dir / "Applications").string() + " 경로가 없습니다");

  r = opener.open("x-palomir-broken:x");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with((dir / "broken-handler").string() + "을(를) 실행하지 못했습니다: "))
      << r.error();

  r = opener.open("not an address");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "주소 형식이 올바르지 않습니다");

  commands::XdgOpener without_tool(&reaper, (dir / "no-xdg-mime").string());
  r = without_tool.open("x-palomir-test:x");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with((dir / "no-xdg-mime").string() + "을(를) 실행하지 못했습니다: ")) << r.error();
  EXPECT_FALSE(fs::exists(dir / "handler.sh.out"));
}

TEST_F(XdgOpenerTest, AQueryToolThatHangsFailsAtTheLimit) {
  const fs::path hung = dir / "hung-xdg-mime";
  write(hung, "#!/bin/sh\nexec sleep 600\n");
  chmod(hung.c_str(), 0755);
  commands::XdgOpener slow(&reaper, hung.string(), std::chrono::milliseconds(200));
  auto r = slow.open("x-palomir-test:x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), hung.string() + "이(가) 응답하지 않습니다");
  EXPECT_FALSE(fs::exists(dir / "handler.sh.out"));
}

}  // namespace
