#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "permissions/permissions.h"

using palomir::permissions::InstallState;
using palomir::permissions::install_state_for;
using palomir::permissions::utf8_lossy;

namespace {

const std::string kFffd = "\xEF\xBF\xBD";

TEST(InstallState, PathRules) {
  struct Case {
    std::optional<std::string> raw;
    bool translocated, in_applications;
    std::string path;
  };
  const std::string app = "/Applications/Palomir Agent.app/Contents/MacOS/agent";
  const std::string moved =
      "/private/var/folders/x1/T/AppTranslocation/5F3A-11/d/Palomir Agent.app/Contents/MacOS/agent";
  const std::string home = "/Users/kim/Applications/Palomir Agent.app/Contents/MacOS/agent";
  const Case cases[] = {
      {app, false, true, app},
      {moved, true, false, moved},
      {home, false, false, home},
      {"/applications/Palomir Agent.app/Contents/MacOS/agent", false, false,
       "/applications/Palomir Agent.app/Contents/MacOS/agent"},
      {"/Applications/", false, true, "/Applications/"},    // exactly 14 bytes
      {"/Applications", false, false, "/Applications"},     // 13: too short
      {"/ApplicationsX/agent", false, false, "/ApplicationsX/agent"},
      {"/Applications/AppTranslocation/agent", true, true, "/Applications/AppTranslocation/agent"},
      {"/tmp/apptranslocation/agent", false, false, "/tmp/apptranslocation/agent"},  // case matters
      {"/tmp/AppTranslocation", false, false, "/tmp/AppTranslocation"},              // no trailing slash
      {std::nullopt, false, false, ""},  // path unknown
      {std::string("/Applications/\xFF" "agent"), false, true, "/Applications/" + kFffd + "agent"},
      // Replacement happens before the rules: a bad byte inside the prefix breaks it.
      {std::string("/Appl\xC3" "ications/agent"), false, false, "/Appl" + kFffd + "ications/agent"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw.value_or("<none>"));
    InstallState s = install_state_for(c.raw);
    EXPECT_EQ(s.translocated, c.translocated);
    EXPECT_EQ(s.in_applications, c.in_applications);
    EXPECT_EQ(s.path, c.path);
  }
}

TEST(Utf8Lossy, ReplacesEachMaximalInvalidSubpart) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"plain", "plain"},
      {"가나😀", "가나😀"},
      {"\x80", kFffd},
      {"a\xFF" "b", "a" + kFffd + "b"},
      {"\xC0\xAF", kFffd + kFffd},                 // overlong: each byte
      {"\xE0\x80\x80", kFffd + kFffd + kFffd},     // overlong three-byte form
      {"\xED\xA0\x80", kFffd + kFffd + kFffd},     // surrogate
      {"\xF4\x90\x80\x80", kFffd + kFffd + kFffd + kFffd},  // above U+10FFFF
      {"\xE2\x82", kFffd},                         // truncated at the end: one
      {"\xE2\x82" "a", kFffd + "a"},
      {"\xF0\x9F\x98" "x", kFffd + "x"},           // truncated four-byte sequence
      {std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (const Case& c : cases) EXPECT_EQ(utf8_lossy(c.in), c.out);
}

TEST(InstallState, JsonMembersInOrder) {
  InstallState s{true, false, "/x"};
  EXPECT_EQ(palomir::permissions::to_json(s).dump(), R"({"translocated":true,"in_applications":false,"path":"/x"})");
}

TEST(InstallState, ReadsOwnExecutable) {
  auto path = palomir::permissions::read_self_executable();
  ASSERT_TRUE(path);
  EXPECT_TRUE(path->starts_with("/"));
  EXPECT_TRUE(path->ends_with("/native_tests")) << *path;
}

}  // namespace
