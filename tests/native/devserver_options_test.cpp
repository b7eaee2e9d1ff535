// The server's config file, the names it answers for, and the checks of a
// certificate and key before they are served.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <set>

#include "http.h"
#include "options.h"
#include "tls_files.h"

using namespace palomir::devserver;

namespace {

std::string fixture(const std::string& name) {
  std::ifstream in(std::string(PALOMIR_TEST_FIXTURES) + "/tls/" + name);
  return {std::istreambuf_iterator<char>(in), {}};
}

// tests/fixtures/tls/server.pem is valid from 1797594084 to 2112954084.
constexpr int64_t kValid = 1800000000;

}  // namespace

TEST(DevserverConfig, LinesBecomeLongOptions) {
  const auto args = config_arguments(
      "# comment\n\n  signal-port = 443\r\nturn-secret = a#b=c \nturn-url=turn:a\nturn-url = turn:b\n"
      "allow-plain = true");
  ASSERT_TRUE(args) << args.error();
  EXPECT_EQ(*args, (std::vector<std::string>{"--signal-port=443", "--turn-secret=a#b=c", "--turn-url=turn:a",
                                             "--turn-url=turn:b", "--allow-plain"}));
  const auto off = config_arguments("allow-plain = false\n");
  ASSERT_TRUE(off);
  EXPECT_TRUE(off->empty());
}

TEST(DevserverConfig, RefusesWhatItDoesNotKnow) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"signal-port = 1\nsignal-prot = 2\n", "line 2: unknown key \"signal-prot\""},
      {"config = x\n", "line 1: unknown key \"config\""},  // no file names another
      {"help = true\n", "line 1: unknown key \"help\""},
      {"idle-timeout = 1\nidle-timeout = 2\n", "line 2: \"idle-timeout\" is given twice"},
      {"listen\n", "line 1: expected key = value"},
      {"allow-plain = 1\n", "line 1: \"allow-plain\" is true or false"},
      {"cert = \n", "line 1: \"cert\" needs a value"},
      {"--cert = x\n", "line 1: unknown key \"--cert\""},
  };
  for (const Case& c : cases) {
    const auto args = config_arguments(c.text);
    ASSERT_FALSE(args) << c.text;
    EXPECT_EQ(args.error(), c.error) << c.text;
  }
}

TEST(DevserverConfig, EveryKeyIsALongOptionOnce) {
  std::set<std::string_view> names;
  for (const OptionSpec& spec : option_table()) {
    EXPECT_TRUE(names.insert(spec.name).second) << spec.name;
    EXPECT_FALSE(spec.help.empty()) << spec.name;
    // Flags have no default to show, repeatable options no single default.
    if (spec.value_name.empty() || spec.repeatable) EXPECT_TRUE(spec.default_value.empty()) << spec.name;
  }
}

TEST(DevserverNames, ServedHostsAndOriginsIncludeTheServersNames) {
  const std::vector<std::string> names = {"signal.example", "192.0.2.1", "[2001:db8::1]"};
  struct Case {
    const char* text;
    bool host_ok;
    bool origin_ok;
  } cases[] = {
      {"signal.example", true, false},
      {"Signal.Example:443", true, false},
      {"https://signal.example", false, true},
      {"https://SIGNAL.example:8443", false, true},
      {"https://signal.example/", false, false},  // an Origin has no path
      {"https://signal.example.attacker.example", false, false},
      {"https://attacker.example", false, false},
      {"192.0.2.1:443", true, false},
      {"https://192.0.2.1", false, true},
      {"[2001:db8::1]:443", true, false},
      {"https://[2001:db8::1]", false, true},
      {"example", false, false},
      {"127.0.0.1", true, false},  // loopback stays
      {"http://127.0.0.1:43128", false, true},
      {"null", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_served_host(c.text, names), c.host_ok) << c.text;
    EXPECT_EQ(is_allowed_origin(c.text, names), c.origin_ok) << c.text;
  }
  // Without names only loopback counts, as before.
  EXPECT_FALSE(is_served_host("signal.example", {}));
  EXPECT_FALSE(is_allowed_origin("https://signal.example"));
}

TEST(DevserverTls, AValidPairGivesItsSubjectEndAndNames) {
  const auto info = check_tls_pair(fixture("server.pem"), fixture("server.key"), kValid);
  ASSERT_TRUE(info) << info.error();
  EXPECT_EQ(info->subject, "/CN=signal.example");
  EXPECT_EQ(info->not_after_unix, 2112954084);
  // In the form a Host header carries them: lower case, IPv6 in brackets and compressed.
  EXPECT_EQ(info->names, (std::vector<std::string>{"signal.example", "192.0.2.1", "[2001:db8::1]", "[::1]"}));
}

TEST(DevserverTls, RefusesPairsItCannotServe) {
  const std::string cert = fixture("server.pem");
  const std::string key = fixture("server.key");
  struct Case {
    std::string cert, key;
    int64_t now;
    const char* error;
  } cases[] = {
      {cert, fixture("other.key"), kValid, "the key does not belong to the certificate"},
      {cert, key, 1797594084 - 3600, "the certificate is not valid yet"},
      {cert, key, 2112954084 + 1, "the certificate has expired"},
      {"", key, kValid, "the certificate file holds no PEM certificate"},
      {key, key, kValid, "the certificate file holds no PEM certificate"},
      {cert, "", kValid, "the key file holds no unencrypted PEM private key"},
      {cert, cert, kValid, "the key file holds no unencrypted PEM private key"},
  };
  for (const Case& c : cases) {
    const auto info = check_tls_pair(c.cert, c.key, c.now);
    ASSERT_FALSE(info) << c.error;
    EXPECT_EQ(info.error(), c.error);
  }
}
