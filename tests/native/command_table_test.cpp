#include <gtest/gtest.h>

#include <vector>

#include "commands/command_table.h"
#include "shell/content_policy.h"

using palomir::Json;
using palomir::Result;
using palomir::commands::CommandTable;

namespace {

struct Recorder {
  std::vector<std::string> calls;
};

CommandTable make_table(Recorder& r) {
  CommandTable t;
  t.add<uint32_t>("start_capture", {"monitorId"}, [&r](uint32_t id) -> Result<Json> {
    r.calls.push_back("start_capture " + std::to_string(id));
    return nullptr;
  });
  t.add<bool>("frame_ack", {"congested"}, [&r](bool c) -> Result<Json> {
    r.calls.push_back(std::string("frame_ack ") + (c ? "true" : "false"));
    return nullptr;
  });
  t.add<std::string, uint32_t>("two", {"which", "monitorId"}, [&r](std::string w, uint32_t m) -> Result<Json> {
    r.calls.push_back("two " + w + " " + std::to_string(m));
    return Json::array({w, m});
  });
  t.add<>("stop_stream", {}, [&r]() -> Result<Json> {
    r.calls.push_back("stop_stream");
    return nullptr;
  });
  return t;
}

}  // namespace

TEST(CommandTable, MonitorIdRange) {
  Recorder r;
  auto t = make_table(r);
  struct Case {
    const char* args;
    bool accepted;
  } cases[] = {
      {R"({"monitorId":0})", true},           {R"({"monitorId":4294967295})", true},
      {R"({"monitorId":-1})", false},         {R"({"monitorId":1.5})", false},
      {R"({"monitorId":"0"})", false},        {R"({"monitorId":4294967296})", false},
      {R"({"monitorId":null})", false},       {R"({"monitorId":true})", false},
      {R"({})", false},                       {R"({"monitorid":0})", false},
      {R"({"monitorId":1e3})", false},        {R"({"monitorId":7,"extra":"x"})", true},
  };
  for (const auto& c : cases) {
    r.calls.clear();
    auto result = t.dispatch("start_capture", Json::parse(c.args));
    EXPECT_EQ(static_cast<bool>(result), c.accepted) << c.args;
    EXPECT_EQ(r.calls.size(), c.accepted ? 1u : 0u) << c.args;
    if (!c.accepted) {
      // The shell's argument error names the command and the key.
      EXPECT_NE(result.error().find("start_capture"), std::string::npos) << result.error();
      EXPECT_NE(result.error().find("monitorId"), std::string::npos) << result.error();
    } else {
      EXPECT_TRUE(result->is_null());
    }
  }
}

TEST(CommandTable, BooleanOnlyFromTrueAndFalse) {
  Recorder r;
  auto t = make_table(r);
  EXPECT_TRUE(t.dispatch("frame_ack", Json::parse(R"({"congested":true})")));
  for (const char* bad : {R"({})", R"({"congested":1})", R"({"congested":"true"})", R"({"congested":null})"}) {
    auto result = t.dispatch("frame_ack", Json::parse(bad));
    ASSERT_FALSE(result) << bad;
    EXPECT_NE(result.error().find("frame_ack"), std::string::npos);
    EXPECT_NE(result.error().find("congested"), std::string::npos);
  }
  EXPECT_EQ(r.calls, std::vector<std::string>{"frame_ack true"});
}

TEST(CommandTable, FirstFailingArgumentInParameterOrderIsReported) {
  Recorder r;
  auto t = make_table(r);
  auto result = t.dispatch("two", Json::parse(R"({"which":5,"monitorId":-1})"));
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().find("'which'"), std::string::npos);
  EXPECT_EQ(result.error().find("monitorId"), std::string::npos);
  result = t.dispatch("two", Json::parse(R"({"which":"a","monitorId":-1})"));
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().find("'monitorId'"), std::string::npos);
  EXPECT_TRUE(r.calls.empty());
  EXPECT_EQ(t.dispatch("two", Json::parse(R"({"monitorId":3,"which":"b"})"))->dump(), R"(["b",3])");
}

TEST(CommandTable, UnknownAndCaseSensitiveNames) {
  Recorder r;
  auto t = make_table(r);
  for (const char* name : {"no_such_command", "Stop_stream", "stop_stream ", ""}) {
    auto result = t.dispatch(name, Json::object());
    ASSERT_FALSE(result) << name;
    EXPECT_NE(result.error().find("알 수 없는 명령"), std::string::npos);
  }
  EXPECT_TRUE(r.calls.empty());
}

TEST(CommandTable, ArgumentsMustBeAnObject) {
  Recorder r;
  auto t = make_table(r);
  EXPECT_FALSE(t.dispatch("start_capture", Json::array({0})));
  EXPECT_TRUE(t.dispatch("stop_stream", Json()));  // nothing to read
}

TEST(CommandTable, CallsRunInTheOrderGiven) {
  Recorder r;
  auto t = make_table(r);
  t.dispatch("frame_ack", Json::parse(R"({"congested":false})"));
  t.dispatch("stop_stream", Json::object());
  t.dispatch("start_capture", Json::parse(R"({"monitorId":2})"));
  EXPECT_EQ(r.calls, (std::vector<std::string>{"frame_ack false", "stop_stream", "start_capture 2"}));
}

// Nested `levels` deep: {"a":[[...[0]...]]}, the object counting as one.
std::string nested(std::size_t levels) {
  return R"({"a":)" + std::string(levels - 1, '[') + "0" + std::string(levels - 1, ']') + "}";
}

TEST(PageArguments, NestingIsBoundedBeforeATreeIsBuilt) {
  using palomir::commands::kArgumentsTooDeep;
  using palomir::commands::kMaxArgumentDepth;
  using palomir::commands::parse_arguments;
  auto deepest = parse_arguments(nested(kMaxArgumentDepth));
  ASSERT_TRUE(deepest);
  EXPECT_EQ((*deepest)["a"].dump().size(), 2 * (kMaxArgumentDepth - 1) + 1);
  // A sibling closed before the deep one does not add to its depth.
  EXPECT_TRUE(parse_arguments(R"({"b":[[]],"a":)" + nested(kMaxArgumentDepth).substr(5)));

  for (std::size_t levels : {kMaxArgumentDepth + 1, std::size_t{100000}}) {
    auto refused = parse_arguments(nested(levels));
    ASSERT_FALSE(refused) << levels;
    EXPECT_EQ(refused.error(), kArgumentsTooDeep);
  }
  // Unclosed and deep: the depth is what is reported, nothing is built.
  EXPECT_EQ(parse_arguments(std::string(200000, '[')).error(), kArgumentsTooDeep);
  EXPECT_EQ(parse_arguments("{\"a\":").error(), palomir::commands::kUnreadableArguments);
  EXPECT_EQ(parse_arguments("[1] 2").error(), palomir::commands::kUnreadableArguments);
  // A lone surrogate in an escape is not JSON text the reader accepts.
  EXPECT_EQ(parse_arguments(R"({"text":"\ud83d"})").error(), palomir::commands::kUnreadableArguments);
}

namespace {
struct OneChannel : palomir::frame_channel::ChannelLookup, palomir::stream::FrameChannel {
  std::shared_ptr<palomir::stream::FrameChannel> find(uint64_t id) override {
    if (id != 5) return nullptr;
    return std::shared_ptr<palomir::stream::FrameChannel>(std::shared_ptr<void>(), this);
  }
  bool send(std::span<const uint8_t>) override { return true; }
};
}  // namespace

TEST(CommandTable, ChannelArguments) {
  OneChannel lookup;
  CommandTable t(&lookup);
  int attached = 0;
  t.add<std::shared_ptr<palomir::stream::FrameChannel>>(
      "attach", {"channel"}, [&](std::shared_ptr<palomir::stream::FrameChannel> c) -> Result<Json> {
        attached += c != nullptr;
        return nullptr;
      });
  EXPECT_TRUE(t.dispatch("attach", Json::parse(R"({"channel":{"__channel":5}})")));
  EXPECT_FALSE(t.dispatch("attach", Json::parse(R"({"channel":{"__channel":6}})")));
  EXPECT_FALSE(t.dispatch("attach", Json::parse(R"({"channel":5})")));
  EXPECT_EQ(attached, 1);
}

TEST(ContentPolicy, BuiltFromTheBuildSettings) {
  using palomir::shell::content_policy;
  EXPECT_EQ(content_policy("wss://signal.example.test/ws", "https://update.example.test", 40001),
            "default-src 'self'; connect-src 'self' http://127.0.0.1:40001 wss://signal.example.test "
            "https://signal.example.test https://update.example.test ws://127.0.0.1:43128 "
            "ws://localhost:43128 http://127.0.0.1:43127 http://localhost:43127; img-src 'self' data: "
            "blob:; style-src 'self' 'unsafe-inline'; script-src 'self'; font-src 'self' data:");
  // Defaults already are loopback origins: no duplicates.
  auto p = content_policy("ws://127.0.0.1:43128/ws", "http://127.0.0.1:43127", 1);
  EXPECT_EQ(p.find("ws://127.0.0.1:43128"), p.rfind("ws://127.0.0.1:43128"));
  EXPECT_EQ(palomir::shell::origin_of("wss://h:8443/ws?x=1"), "wss://h:8443");
  EXPECT_EQ(palomir::shell::origin_of("nonsense"), "");
}
