// The dev server's HTTP helpers, update API answers and JSON member scanner.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "common/json.h"
#include "http.h"
#include "json_scan.h"
#include "update_api.h"

using namespace palomir::devserver;
using palomir::Json;

TEST(DevserverHttp, ParsesARequestHead) {
  const std::string head =
      "GET /api/agent/latest?platform=macos HTTP/1.1\r\nHost: 127.0.0.1:43127\r\n"
      "Upgrade: WebSocket\r\nConnection: keep-alive, Upgrade\r\nX-A: 1\r\nx-a:  2 \r\n\r\n";
  ASSERT_EQ(head_length(head), head.size());
  EXPECT_EQ(head_length(head.substr(0, head.size() - 1)), std::nullopt);
  auto request = parse_request_head(head);
  ASSERT_TRUE(request) << request.error();
  EXPECT_EQ(request->method, "GET");
  EXPECT_EQ(request->path, "/api/agent/latest");
  EXPECT_EQ(request->query, "platform=macos");
  EXPECT_EQ(request->header("host"), "127.0.0.1:43127");
  EXPECT_EQ(request->header("x-a"), "1, 2");
  EXPECT_TRUE(request->is_websocket_upgrade());
}

TEST(DevserverHttp, RefusesBrokenHeads) {
  for (const char* head : {"GET\r\n\r\n", "GET  / HTTP/1.1\r\n\r\n", "GET http://x/ HTTP/1.1\r\n\r\n",
                           "GET / SPDY\r\n\r\n", "GET / HTTP/1.1\r\nnocolon\r\n\r\n",
                           "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nHost: evil.example\r\n\r\n"}) {
    EXPECT_FALSE(parse_request_head(head)) << head;
  }
}

TEST(DevserverHttp, QueryValues) {
  EXPECT_EQ(query_value("platform=macos", "platform"), "macos");
  EXPECT_EQ(query_value("a=1&platform=win%64ows&platform=macos", "platform"), "windows");
  EXPECT_EQ(query_value("p%6catform=a+b", "platform"), "a b");
  EXPECT_EQ(query_value("platform", "platform"), "");
  EXPECT_EQ(query_value("platforms=macos", "platform"), std::nullopt);
  EXPECT_EQ(query_value("platform=%zz", "platform"), std::nullopt);
  EXPECT_EQ(query_value("", "platform"), std::nullopt);
}

TEST(DevserverHttp, LoopbackHostsAndOrigins) {
  struct Case {
    const char* text;
    bool host_ok;
    bool origin_ok;
  } cases[] = {
      {"127.0.0.1:43128", true, false},  // an Origin always has a scheme
      {"localhost", true, false},
      {"http://127.0.0.1:43128", false, true},
      {"http://localhost:8080", false, true},
      {"HTTP://LOCALHOST", false, true},
      {"http://127.1.2.3", false, true},
      {"http://[::1]:9000", false, true},
      {"https://127.0.0.1", false, true},
      {"palomir://app", false, true},
      {"", false, true},
      // Opaque origins and other apps' pages could be any web site or add-on.
      {"null", false, false},
      {"file://", false, false},
      {"file:///home/user/page.html", false, false},
      {"chrome-extension://abcdefghijklmnopabcdefghijklmnop", false, false},
      {"moz-extension://0b1c2d3e", false, false},
      {"palomir://app.evil.example", false, false},
      {"palomir://other", false, false},
      {"ws://127.0.0.1:43128", false, false},
      {"data:", false, false},
      {"http://evil.example", false, false},
      {"http://127.0.0.1.evil.example", false, false},
      {"http://localhost.evil.example:80", false, false},
      {"https://10.0.0.1:43128", false, false},
      {"http://127.0.0.1:43128/path", false, false},
      {"http://127.0.0.1:99999999", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_loopback_host(c.text), c.host_ok) << c.text;
    EXPECT_EQ(is_allowed_origin(c.text), c.origin_ok) << c.text;
  }
  for (const char* host : {"127.0.0.1", "127.9.9.9:1", "LOCALHOST:43128", "[::1]:43127"}) {
    EXPECT_TRUE(is_loopback_host(host)) << host;
  }
  for (const char* host : {"", "example.com", "128.0.0.1", "127.0.0.256", "127.0.0", "0x7f.0.0.1",
                           "127.0.0.1:", "127.0.0.1:80x", "[::2]", "127.0.0.1@evil"}) {
    EXPECT_FALSE(is_loopback_host(host)) << host;
  }
}

TEST(DevserverHttp, DownloadNamesStayInTheirFolder) {
  EXPECT_EQ(download_name("/downloads/PalomirAgent-0.5.0.dmg"), "PalomirAgent-0.5.0.dmg");
  EXPECT_EQ(download_name("/downloads/a%5Fb.exe"), "a_b.exe");
  for (const char* path : {"/downloads/", "/downloads/../etc/passwd", "/downloads/..", "/downloads/.hidden",
                           "/downloads/a/b", "/downloads/a%2Fb", "/downloads/%2e%2e", "/downloads/a b",
                           "/download/a", "/downloads/a%00b", "/downloads/%zz"}) {
    EXPECT_EQ(download_name(path), std::nullopt) << path;
  }
}

TEST(DevserverHttp, ResponseHead) {
  EXPECT_EQ(response_head(404, {{"A", "b"}}, 3),
            "HTTP/1.1 404 Not Found\r\nA: b\r\nContent-Length: 3\r\nConnection: close\r\n\r\n");
}

TEST(DevserverUpdate, DefaultIsUpToDate) {
  const UpdateConfig config = default_update_config("0.4.3");
  const HttpAnswer mac = answer_latest(config, "platform=macos");
  EXPECT_EQ(mac.status, 200);
  EXPECT_EQ(mac.body, R"({"latest":"0.4.3","minSupported":"0.4.3","setup":{"url":"/downloads/PalomirAgent-0.4.3.dmg"}})");
  const HttpAnswer win = answer_latest(config, "platform=windows");
  EXPECT_EQ(Json::parse(win.body).at("setup").at("url"), "/downloads/PalomirAgent-0.4.3-setup.exe");
  EXPECT_EQ(Json::parse(answer_latest(config, "platform=linux").body).at("setup").at("url"),
            "/downloads/palomir-agent_0.4.3_amd64.deb");
  for (const char* query : {"", "platform=LINUX", "platform=MACOS", "os=macos"}) {
    const HttpAnswer bad = answer_latest(config, query);
    EXPECT_EQ(bad.status, 400) << query;
    EXPECT_TRUE(Json::parse(bad.body).contains("error"));
  }
}

TEST(DevserverUpdate, FileWithSharedAndPlatformFields) {
  auto config = parse_update_config(R"({
    "latest": "1.4.10", "minSupported": "1.3.0", "setup": {"url": "/downloads/a.dmg"},
    "windows": {"setup": {"url": "/downloads/a.exe"}, "minSupported": null}
  })");
  ASSERT_TRUE(config) << config.error();
  EXPECT_EQ(answer_latest(*config, "platform=macos").body,
            R"({"latest":"1.4.10","minSupported":"1.3.0","setup":{"url":"/downloads/a.dmg"}})");
  EXPECT_EQ(answer_latest(*config, "platform=windows").body,
            R"({"latest":"1.4.10","setup":{"url":"/downloads/a.exe"}})");

  // Top-level fields were written for the other two: no macOS installer for
  // Linux. A "linux" object takes them over, member by member.
  EXPECT_EQ(answer_latest(*config, "platform=linux").status, 404);
  auto with_linux = parse_update_config(R"({"latest":"1.4.10","linux":{"setup":{"url":"/downloads/a.deb"}}})");
  ASSERT_TRUE(with_linux) << with_linux.error();
  EXPECT_EQ(answer_latest(*with_linux, "platform=linux").body, R"({"latest":"1.4.10","setup":{"url":"/downloads/a.deb"}})");

  // A file that names only the other two stays valid; Linux agents are told
  // there is nothing for them.
  auto per_platform = parse_update_config(R"({"macos":{"latest":"2.0.0"},"windows":{"latest":"1.0.0"}})");
  ASSERT_TRUE(per_platform) << per_platform.error();
  EXPECT_EQ(answer_latest(*per_platform, "platform=macos").body, R"({"latest":"2.0.0"})");
  EXPECT_EQ(answer_latest(*per_platform, "platform=windows").body, R"({"latest":"1.0.0"})");
  EXPECT_EQ(answer_latest(*per_platform, "platform=linux").status, 404);
  EXPECT_FALSE(parse_update_config(R"({"macos":{"latest":"2.0.0"},"windows":{"latest":"1.0.0"},"linux":{}})"));
}

TEST(DevserverUpdate, RefusesBadFiles) {
  for (const char* text : {"", "[]", R"({"latest":1})", R"({"minSupported":"1.0.0"})",
                           R"({"macos":{"latest":"1.0.0"}})", R"({"latest":"1","setup":"/a"})",
                           R"({"latest":"1","setup":{"url":"https://elsewhere/a"}})",
                           R"({"latest":"1","setup":{"url":"//elsewhere/a"}})",
                           R"({"latest":"1","windows":"x"})", R"({"latest":"1","minSupported":2})"}) {
    EXPECT_FALSE(parse_update_config(text)) << text;
  }
}

// The agent's own ordering table: the package the dev server offers is the
// one the agent would call newest.
TEST(DevserverUpdate, ComparesVersionsAsTheAgentDoes) {
  const auto file = std::filesystem::path(PALOMIR_TEST_FIXTURES) / "version-order.json";
  std::ifstream in(file);
  ASSERT_TRUE(in.is_open()) << file;
  const Json table = Json::parse(std::string(std::istreambuf_iterator<char>(in), {}));
  ASSERT_FALSE(table.empty());
  for (const auto& row : table) {
    const std::string a = row.at(0), b = row.at(1);
    EXPECT_EQ(compare_versions(a, b), row.at(2).get<int>()) << a << " vs " << b;
  }
  // Numbers too long for any integer still order, and do not wrap to zero.
  EXPECT_EQ(compare_versions("1.99999999999999999999999.0", "1.5.0"), 1);
}

TEST(DevserverUpdate, ReadsAgentPackageNames) {
  struct Case {
    const char* name;
    const char* version;  // nullptr: not an agent package
  };
  for (const Case& c : std::initializer_list<Case>{
           {"palomir-agent_0.4.3_amd64.deb", "0.4.3"},
           {"palomir-agent_1.2.0-1_arm64.deb", "1.2.0-1"},
           {"palomir-agent_0.4.3_amd64.deb.part", nullptr},
           {"palomir-agent_0.4.3.deb", nullptr},
           {"palomir-agent__amd64.deb", nullptr},
           {"palomir-agent_0.4.3_.deb", nullptr},
           {"palomir-agent_0.4.3_amd64_x.deb", nullptr},
           {"palomir-agent_latest_amd64.deb", nullptr},
           {"palomir-agent_1.0_amd64.deb", nullptr},
           {"palomir-agent_0.4.3_a%41.deb", nullptr},
           {"palomir-agent_0.4.3_a b.deb", nullptr},
           {"other_0.4.3_amd64.deb", nullptr},
           {"PalomirAgent-0.4.3.dmg", nullptr},
       }) {
    const auto package = agent_package(c.name);
    if (c.version == nullptr) {
      EXPECT_EQ(package, std::nullopt) << c.name;
    } else {
      ASSERT_TRUE(package) << c.name;
      EXPECT_EQ(package->version, c.version);
      EXPECT_EQ(package->file_name, c.name);
    }
  }
}

TEST(DevserverUpdate, OffersTheNewestPackageOfTheFolder) {
  const std::vector<std::string> names = {"notes.txt", "palomir-agent_0.9.0_amd64.deb",
                                          "palomir-agent_0.10.0_amd64.deb", "palomir-agent_0.4.3_amd64.deb",
                                          "palomir-agent_latest_amd64.deb", "palomir-agent_0.10.0-2_amd64.deb"};
  const auto newest = newest_agent_package(names);
  ASSERT_TRUE(newest);
  // 0.10.0 beats 0.9.0 as a number; the "-2" revision is not newer by the rule.
  EXPECT_EQ(newest->file_name, "palomir-agent_0.10.0_amd64.deb");
  const UpdateConfig base = default_update_config("0.4.3");
  const UpdateConfig config = offer_package(base, *newest);
  const HttpAnswer answer = answer_latest(config, "platform=linux");
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, R"({"latest":"0.10.0","setup":{"url":"/downloads/palomir-agent_0.10.0_amd64.deb"}})");
  // The other systems keep their own answer: no Debian package for them.
  for (const char* query : {"platform=macos", "platform=windows"}) {
    EXPECT_EQ(answer_latest(config, query).body, answer_latest(base, query).body) << query;
  }
  // The link is one the downloads path serves.
  EXPECT_EQ(download_name(*config.linux->setup_url), newest->file_name);
  EXPECT_EQ(newest_agent_package({"notes.txt", "PalomirAgent-0.4.3.dmg"}), std::nullopt);
  EXPECT_EQ(content_type_for(newest->file_name), "application/vnd.debian.binary-package");
}

TEST(DevserverJsonScan, FindsTopLevelMembersVerbatim) {
  const std::string text = R"( { "a" : [1, "]", {"x":"}"}] , "b\u0063":"q\"\\" ,"n":-1.5e3,"o":{} } )";
  auto members = scan_object(text, 8);
  ASSERT_TRUE(members) << members.error();
  ASSERT_EQ(members->size(), 4u);
  EXPECT_EQ((*members)[0].key, "a");
  EXPECT_EQ((*members)[0].value, R"([1, "]", {"x":"}"}])");
  EXPECT_EQ((*members)[1].key, "bc");
  EXPECT_EQ((*members)[1].value, R"("q\"\\")");
  EXPECT_EQ((*members)[2].value, "-1.5e3");
  EXPECT_EQ((*members)[3].value, "{}");
  EXPECT_TRUE(scan_object("{}", 1));
}

TEST(DevserverJsonScan, RefusesNonObjectsAndDeepNesting) {
  for (const char* text : {"", "[]", "{", "{\"a\"}", "{\"a\":}", "{\"a\":1,}", "{\"a\":\"x}", "{} {}",
                           "{\"a\":1 \"b\":2}", "{a:1}"}) {
    EXPECT_FALSE(scan_object(text, 8)) << text;
  }
  EXPECT_TRUE(scan_object(R"({"a":[[1]]})", 3));
  EXPECT_FALSE(scan_object(R"({"a":[[1]]})", 2));
  EXPECT_FALSE(scan_object(R"({"a":"\)", 8));
}
