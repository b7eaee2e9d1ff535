// The dev server's signaling state machine, driven without sockets.
#include <gtest/gtest.h>

#include <deque>
#include <set>

#include "common/json.h"
#include "signaling.h"

using namespace palomir::devserver;
using palomir::Json;

namespace {

class ScriptedRandom : public RandomSource {
 public:
  std::deque<uint32_t> values;
  int calls = 0;
  palomir::Result<uint32_t> next() override {
    ++calls;
    if (values.empty()) return palomir::fail("empty");
    const uint32_t v = values.front();
    values.pop_front();
    return v;
  }
};

struct Sent {
  ConnId to;
  Json message;
};

class HubTest : public ::testing::Test {
 protected:
  ScriptedRandom random;
  HubLimits limits;
  std::unique_ptr<Hub> hub;
  Millis clock = 1000;

  void make(Json ice = Json::array()) { hub = std::make_unique<Hub>(random, ice, limits); }
  void SetUp() override { make(); }

  Actions in(ConnId id, std::string_view text) { return hub->text(id, text, clock); }
  static std::vector<Sent> sends(const Actions& actions) {
    std::vector<Sent> out;
    for (const Action& a : actions) {
      if (a.kind == Action::Kind::Send) out.push_back({a.to, Json::parse(a.text)});
    }
    return out;
  }
  static Json only(const Actions& actions, ConnId to) {
    auto s = sends(actions);
    EXPECT_EQ(s.size(), 1u);
    if (s.size() != 1) return {};
    EXPECT_EQ(s[0].to, to);
    return s[0].message;
  }
  static std::string error_of(const Actions& actions, ConnId to) {
    Json m = only(actions, to);
    EXPECT_EQ(m.value("type", ""), "error");
    return m.value("message", "");
  }

  // Agent 1 holding `code`, viewer 2 approved on it.
  std::string live_session() {
    random.values = {12345678};
    hub->opened(1, clock);
    hub->opened(2, clock);
    const Json created = only(in(1, R"({"type":"hello","role":"agent"})"), 1);
    const std::string code = created.at("code");
    in(2, R"({"type":"hello","role":"viewer","code":")" + code + R"("})");
    in(1, R"({"type":"approve"})");
    return code;
  }
};

TEST_F(HubTest, AgentHelloGetsEightDigitCodeAndIceServers) {
  make(Json::parse(R"([{"urls":"stun:127.0.0.1:3478"}])"));
  random.values = {7};
  hub->opened(1, clock);
  const Json created = only(in(1, R"({"type":"hello","role":"agent"})"), 1);
  EXPECT_EQ(created.dump(), R"({"type":"created","code":"00000007","iceServers":[{"urls":"stun:127.0.0.1:3478"}]})");
  EXPECT_EQ(hub->session_count(), 1u);
}

TEST_F(HubTest, CodesAreNeverIssuedTwice) {
  // The second agent draws the first one's code again, then a fresh one.
  random.values = {42, 42, 99};
  hub->opened(1, clock);
  hub->opened(2, clock);
  EXPECT_EQ(only(in(1, R"({"type":"hello","role":"agent"})"), 1).at("code"), "00000042");
  EXPECT_EQ(only(in(2, R"({"type":"hello","role":"agent"})"), 2).at("code"), "00000099");
  // A code dies with its session: after the agent is gone it is not drawn
  // again, and joining with it is a wrong code.
  hub->closed(1);
  random.values = {42, 99, 7};
  hub->opened(3, clock);
  EXPECT_EQ(only(in(3, R"({"type":"hello","role":"agent"})"), 3).at("code"), "00000007");
  hub->opened(4, clock);
  EXPECT_EQ(error_of(in(4, R"({"type":"hello","role":"viewer","code":"00000042"})"), 4), texts::kUnknownCode);
}

TEST_F(HubTest, CodeDrawsAvoidModuloBias) {
  // 4294967295 and 4200000000 lie in the incomplete last block of 10^8 and
  // are drawn again instead of being folded onto small codes.
  random.values = {4294967295u, 4200000000u, 123};
  EXPECT_EQ(random_code(random).value(), "00000123");
  EXPECT_EQ(random.calls, 3);
  random.values = {4199999999u};
  EXPECT_EQ(random_code(random).value(), "99999999");
}

TEST_F(HubTest, FailingRandomSourceIsReportedNotGuessed) {
  random.values = {};
  hub->opened(1, clock);
  const std::string message = error_of(in(1, R"({"type":"hello","role":"agent"})"), 1);
  EXPECT_FALSE(message.empty());
  EXPECT_EQ(hub->session_count(), 0u);
}

TEST_F(HubTest, SystemRandomGivesDifferentCodes) {
  SystemRandom system;
  std::set<std::string> codes;
  for (int i = 0; i < 50; ++i) {
    auto code = random_code(system);
    ASSERT_TRUE(code);
    EXPECT_TRUE(is_code(*code));
    codes.insert(*code);
  }
  EXPECT_GT(codes.size(), 45u);
}

TEST_F(HubTest, ViewerJoinApproveAndSignalBothWays) {
  random.values = {12345678};
  hub->opened(1, clock);
  hub->opened(2, clock);
  in(1, R"({"type":"hello","role":"agent"})");

  auto joined = sends(in(2, R"({"type":"hello","role":"viewer","code":"12345678"})"));
  ASSERT_EQ(joined.size(), 2u);
  EXPECT_EQ(joined[0].to, 2u);
  EXPECT_EQ(joined[0].message.dump(), R"({"type":"joined","code":"12345678","iceServers":[]})");
  EXPECT_EQ(joined[1].to, 1u);
  EXPECT_EQ(joined[1].message.value("type", ""), "join_request");
  const std::string request = joined[1].message.at("requestId");

  // Before approval the viewer cannot signal and nothing of the agent's reaches it.
  EXPECT_EQ(error_of(in(2, R"({"type":"signal","payload":{"kind":"answer","sdp":"a"}})"), 2),
            texts::kNotApproved);
  EXPECT_TRUE(in(1, R"({"type":"signal","payload":{"kind":"offer","sdp":"o"}})").empty());

  auto approved = sends(in(1, R"({"type":"approve","requestId":")" + request + R"("})"));
  ASSERT_EQ(approved.size(), 2u);
  EXPECT_EQ(approved[0].to, 2u);
  EXPECT_EQ(approved[0].message.dump(), R"({"type":"approve"})");
  EXPECT_EQ(approved[1].to, 1u);
  EXPECT_EQ(approved[1].message, (Json{{"type", "peer_ready"}, {"requestId", request}}));
  // A repeated approval changes nothing.
  EXPECT_TRUE(in(1, R"({"type":"approve"})").empty());

  Actions offer = in(1, R"({"type":"signal","payload":{"kind":"offer","sdp":"o"}})");
  ASSERT_EQ(offer.size(), 1u);
  EXPECT_EQ(offer[0].to, 2u);
  Actions answer = in(2, R"({"type":"signal","payload":{"kind":"answer","sdp":"a"}})");
  ASSERT_EQ(answer.size(), 1u);
  EXPECT_EQ(answer[0].to, 1u);
}

TEST_F(HubTest, SignalPayloadIsRelayedByteForByte) {
  live_session();
  // Escapes, number spellings, white space and member order all survive.
  const std::string payload =
      "{ \"sdpMLineIndex\" : 0 ,\"candidate\":\"candidate:1 1 udp 2122260223 10.0.0.1 5000 typ host\","
      "\"x\":1.50e+2,\"s\":\"\\u00e9\\/\\n\",\"sdpMid\":null,\"kind\":\"ice\", \"deep\":[[{}]]}";
  for (auto [from, to] : {std::pair<ConnId, ConnId>{1, 2}, {2, 1}}) {
    Actions out = in(from, "{\"payload\":" + payload + ",\"type\":\"signal\",\"extra\":true}");
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].to, to);
    EXPECT_EQ(out[0].text, "{\"type\":\"signal\",\"payload\":" + payload + "}");
  }
}

TEST_F(HubTest, SignalNeedsAPayloadObject) {
  live_session();
  for (const char* bad : {R"({"type":"signal"})", R"({"type":"signal","payload":"offer"})",
                          R"({"type":"signal","payload":[1]})", R"({"type":"signal","payload":null})"}) {
    EXPECT_EQ(error_of(in(2, bad), 2), texts::kBadPayload) << bad;
  }
}

TEST_F(HubTest, RejectFreesTheCodeForAnotherJoin) {
  random.values = {12345678};
  hub->opened(1, clock);
  hub->opened(2, clock);
  hub->opened(3, clock);
  in(1, R"({"type":"hello","role":"agent"})");
  in(2, R"({"type":"hello","role":"viewer","code":"12345678"})");
  EXPECT_EQ(only(in(1, R"({"type":"reject"})"), 2).dump(), R"({"type":"reject"})");
  // The rejected viewer cannot signal; a new join (also by it) asks again.
  EXPECT_EQ(error_of(in(2, R"({"type":"signal","payload":{}})"), 2), texts::kNotJoined);
  auto again = sends(in(3, R"({"type":"hello","role":"viewer","code":"12345678"})"));
  ASSERT_EQ(again.size(), 2u);
  EXPECT_EQ(again[1].message.value("type", ""), "join_request");
}

// Supporter 2 asked (request r1) and left; supporter 3 asked since (r2).
// Whatever the agent answered for r1 and sends after it must not reach 3.
TEST_F(HubTest, AnAnswerOnlyEverAppliesToTheRequestItNames) {
  struct Case {
    const char* name;
    std::string answer;  // after {"type":
    bool applies;
  } cases[] = {
      {"approval of the request that is gone", R"("approve","requestId":"R1"})", false},
      {"rejection of the request that is gone", R"("reject","requestId":"R1"})", false},
      {"approval naming no known request", R"("approve","requestId":"999"})", false},
      {"approval with a number for an id", R"("approve","requestId":2})", false},
      {"approval with null for an id", R"("approve","requestId":null})", false},
      {"approval of the current request", R"("approve","requestId":"R2"})", true},
      {"approval without an id (an agent that does not know them)", R"("approve"})", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    make();
    random.values = {12345678};
    for (ConnId id : {1, 2, 3}) hub->opened(id, clock);
    in(1, R"({"type":"hello","role":"agent"})");
    const std::string r1 = sends(in(2, R"({"type":"hello","role":"viewer","code":"12345678"})")).at(1).message.at("requestId");
    EXPECT_EQ(only(in(2, R"({"type":"leave"})"), 1).dump(), R"({"type":"peer_left"})");
    const std::string r2 = sends(in(3, R"({"type":"hello","role":"viewer","code":"12345678"})")).at(1).message.at("requestId");
    ASSERT_NE(r1, r2);
    std::string answer = c.answer;
    if (auto at = answer.find("R1"); at != std::string::npos) answer.replace(at, 2, r1);
    if (auto at = answer.find("R2"); at != std::string::npos) answer.replace(at, 2, r2);

    Actions out = in(1, R"({"type":)" + answer);
    Actions signal = in(1, R"({"type":"signal","payload":{"kind":"offer","sdp":"for supporter 2"}})");
    if (!c.applies) {
      EXPECT_TRUE(out.empty());
      EXPECT_TRUE(signal.empty());
      // Supporter 3 is still asking; the customer's answer to it counts.
      EXPECT_EQ(error_of(in(3, R"({"type":"signal","payload":{}})"), 3), texts::kNotApproved);
      auto approved = sends(in(1, R"({"type":"approve","requestId":")" + r2 + R"("})"));
      ASSERT_EQ(approved.size(), 2u);
      EXPECT_EQ(approved[0].to, 3u);
    } else {
      auto s = sends(out);
      ASSERT_EQ(s.size(), 2u);
      EXPECT_EQ(s[0].to, 3u);
      EXPECT_EQ(s[1].message.at("requestId"), r2);
      ASSERT_EQ(signal.size(), 1u);
      EXPECT_EQ(signal[0].to, 3u);
    }
  }
}

TEST_F(HubTest, RequestIdsAreNeverReused) {
  random.values = {11111111, 22222222};
  for (ConnId id : {1, 2, 3, 4}) hub->opened(id, clock);
  in(1, R"({"type":"hello","role":"agent"})");
  in(2, R"({"type":"hello","role":"agent"})");
  std::set<std::string> ids;
  for (int round = 0; round < 3; ++round) {
    for (auto [viewer, code, agent] : {std::tuple<ConnId, const char*, ConnId>{3, "11111111", 1}, {4, "22222222", 2}}) {
      auto s = sends(in(viewer, std::string(R"({"type":"hello","role":"viewer","code":")") + code + "\"}"));
      ASSERT_EQ(s.size(), 2u);
      EXPECT_EQ(s[1].to, agent);
      ids.insert(s[1].message.at("requestId").get<std::string>());
      in(viewer, R"({"type":"leave"})");
    }
  }
  EXPECT_EQ(ids.size(), 6u);
}

TEST_F(HubTest, ViewerLeaveAndDisconnectTellTheAgent) {
  live_session();
  EXPECT_EQ(only(in(2, R"({"type":"leave"})"), 1).dump(), R"({"type":"peer_left"})");
  EXPECT_EQ(hub->session_count(), 1u);
  // Same code, a second viewer joins, then drops its socket.
  hub->opened(3, clock);
  in(3, R"({"type":"hello","role":"viewer","code":"12345678"})");
  EXPECT_EQ(only(hub->closed(3), 1).dump(), R"({"type":"peer_left"})");
  // Signals of the agent after the viewer left go nowhere and raise no error.
  EXPECT_TRUE(in(1, R"({"type":"signal","payload":{"kind":"offer","sdp":"o"}})").empty());
  EXPECT_TRUE(in(1, R"({"type":"approve"})").empty());
}

TEST_F(HubTest, AgentLeaveAndDisconnectEndTheViewer) {
  live_session();
  EXPECT_EQ(only(in(1, R"({"type":"leave"})"), 2).dump(), R"({"type":"ended"})");
  EXPECT_EQ(hub->session_count(), 0u);
  EXPECT_EQ(error_of(in(2, R"({"type":"signal","payload":{}})"), 2), texts::kNotJoined);

  hub = std::make_unique<Hub>(random, Json::array(), limits);
  live_session();
  EXPECT_EQ(only(hub->closed(1), 2).dump(), R"({"type":"ended"})");
  EXPECT_EQ(hub->session_count(), 0u);
  hub->opened(3, clock);
  EXPECT_EQ(error_of(in(3, R"({"type":"hello","role":"viewer","code":"12345678"})"), 3),
            texts::kUnknownCode);
}

// A connection holds one live session: hellos repeated as fast as the rate
// limit lets them through are all told the same code.
TEST_F(HubTest, RepeatedAgentHellosKeepTheirOneCode) {
  live_session();
  std::set<std::string> codes;
  int answers = 0;
  for (int i = 0; i < 2000; ++i) {
    clock += 11;  // just under 100 messages a second
    for (const Sent& sent : sends(in(1, R"({"type":"hello","role":"agent"})"))) {
      EXPECT_EQ(sent.to, 1u) << "the supporter hears nothing of it";
      EXPECT_EQ(sent.message.value("type", ""), "created");
      codes.insert(sent.message.value("code", ""));
      ++answers;
    }
  }
  EXPECT_EQ(answers, 2000);
  EXPECT_EQ(codes, std::set<std::string>{"12345678"});
  EXPECT_EQ(hub->session_count(), 1u);
  EXPECT_EQ(random.calls, 1) << "no code was drawn after the first";
  // The session goes on: the approved supporter still reaches the agent.
  EXPECT_EQ(only(in(2, R"({"type":"signal","payload":{}})"), 1).value("type", ""), "signal");
  // After leaving, the connection may start a new session.
  in(1, R"({"type":"leave"})");
  random.values = {55555555};
  EXPECT_EQ(only(in(1, R"({"type":"hello","role":"agent"})"), 1).at("code"), "55555555");
}

// One source may hold max_sessions_per_source live sessions; an IPv6 /64 is
// one source. Ending one makes room again.
TEST_F(HubTest, LiveSessionsPerSourceAreCapped) {
  limits.max_sessions_per_source = 3;
  make();
  ConnId next = 10;
  auto hello_from = [&](const std::string& source) {
    hub->opened(++next, clock, source);
    random.values = {static_cast<uint32_t>(next)};
    const Json answer = only(in(next, R"({"type":"hello","role":"agent"})"), next);
    return answer.value("type", "") == "created" ? std::string("created") : answer.value("message", "");
  };
  const std::string full = "한 주소에서 동시에 열 수 있는 세션은 3개까지입니다. 쓰지 않는 세션을 끝낸 뒤 다시 시도해 주세요.";
  for (int i = 0; i < 3; ++i) EXPECT_EQ(hello_from("192.0.2.1"), "created");
  EXPECT_EQ(hello_from("192.0.2.1"), full);
  EXPECT_EQ(hello_from("::ffff:192.0.2.1"), full) << "the same IPv4 address on a dual-stack socket";
  EXPECT_EQ(hello_from("192.0.2.2"), "created");
  for (const char* host : {"2001:db8:0:1::1", "2001:db8:0:1::2", "2001:db8:0:1:ffff::9"}) {
    EXPECT_EQ(hello_from(host), "created") << host;
  }
  EXPECT_EQ(hello_from("2001:db8:0:1::77"), full) << "one /64 is one source";
  EXPECT_EQ(hello_from("2001:db8:0:2::1"), "created") << "the next /64 is another";
  EXPECT_EQ(hub->session_count(), 8u);
  // An agent that disconnects, or leaves, frees its place.
  hub->closed(11);
  EXPECT_EQ(hello_from("192.0.2.1"), "created");
  in(12, R"({"type":"leave"})");
  EXPECT_EQ(hello_from("192.0.2.1"), "created");
  EXPECT_EQ(hello_from("192.0.2.1"), full);
}

// Ended codes are kept from the draw for a while and then forgotten, so a
// small code space never runs out; without forgetting it would after one pass.
TEST_F(HubTest, EndedCodesAreForgottenSoCodesNeverRunOut) {
  limits.max_retired_codes = 50;
  limits.retired_code_memory = 3'600'000;
  make();
  // A source that cycles through 60 codes: fewer than live plus remembered ones.
  class Cycle : public RandomSource {
   public:
    uint32_t next_value = 0;
    palomir::Result<uint32_t> next() override { return next_value++ % 60; }
  } cycle;
  Hub cycling(cycle, Json::array(), limits);
  cycling.opened(1, clock);
  std::set<std::string> recent;
  for (int i = 0; i < 1000; ++i) {
    clock += 25;
    Actions out = cycling.text(1, R"({"type":"hello","role":"agent"})", clock);
    ASSERT_EQ(out.size(), 1u);
    const Json created = Json::parse(out[0].text);
    ASSERT_EQ(created.value("type", ""), "created") << "session " << i << ": " << created.dump();
    cycling.text(1, R"({"type":"leave"})", clock);
  }
  EXPECT_EQ(cycling.retired_code_count(), 50u);

  // By time too: an hour after its session ended a code is forgotten.
  random.values = {42};
  hub->opened(1, clock);
  in(1, R"({"type":"hello","role":"agent"})");
  in(1, R"({"type":"leave"})");
  clock += 3'599'999;
  hub->tick(clock);
  random.values = {42, 43};
  EXPECT_EQ(only(in(1, R"({"type":"hello","role":"agent"})"), 1).at("code"), "00000043");
  in(1, R"({"type":"leave"})");
  clock += 1;
  hub->tick(clock);
  EXPECT_EQ(hub->retired_code_count(), 1u) << "43 is still remembered";
  random.values = {42};
  EXPECT_EQ(only(in(1, R"({"type":"hello","role":"agent"})"), 1).at("code"), "00000042");
}

TEST_F(HubTest, OneViewerPerCode) {
  random.values = {12345678};
  for (ConnId id : {1, 2, 3}) hub->opened(id, clock);
  in(1, R"({"type":"hello","role":"agent"})");
  in(2, R"({"type":"hello","role":"viewer","code":"12345678"})");
  EXPECT_EQ(error_of(in(3, R"({"type":"hello","role":"viewer","code":"12345678"})"), 3), texts::kBusy);
  // The first viewer is untouched and the agent heard of one join only.
  in(1, R"({"type":"approve"})");
  Actions relay = in(2, R"({"type":"signal","payload":{"kind":"answer","sdp":"a"}})");
  ASSERT_EQ(relay.size(), 1u);
  EXPECT_EQ(relay[0].to, 1u);
}

TEST_F(HubTest, JoinErrors) {
  random.values = {12345678};
  hub->opened(1, clock);
  hub->opened(2, clock);
  in(1, R"({"type":"hello","role":"agent"})");
  struct Case {
    const char* message;
    const char* error;
  } cases[] = {
      {R"({"type":"hello","role":"viewer","code":"87654321"})", texts::kUnknownCode},
      {R"({"type":"hello","role":"viewer","code":"1234 5678"})", texts::kBadCode},
      {R"({"type":"hello","role":"viewer","code":12345678})", texts::kBadCode},
      {R"({"type":"hello","role":"viewer"})", texts::kBadCode},
      {R"({"type":"hello","role":"admin"})", texts::kBadRole},
      {R"({"type":"hello"})", texts::kBadRole},
      {R"({"type":"approve"})", texts::kNoHello},
      {R"({"type":"signal","payload":{}})", texts::kNoHello},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of(in(2, c.message), 2), c.error) << c.message;
  // The connection is still usable.
  EXPECT_EQ(sends(in(2, R"({"type":"hello","role":"viewer","code":"12345678"})")).size(), 2u);
  EXPECT_EQ(error_of(in(2, R"({"type":"approve"})"), 2), std::string(texts::kNotForRole) + "approve");
  EXPECT_EQ(error_of(in(2, R"({"type":"hello","role":"agent"})"), 2), texts::kRoleChange);
  EXPECT_EQ(error_of(in(1, R"({"type":"hello","role":"viewer","code":"12345678"})"), 1), texts::kRoleChange);
  EXPECT_EQ(error_of(in(1, R"({"type":"bogus"})"), 1), std::string(texts::kUnknownType) + "bogus");
}

TEST_F(HubTest, GuessingCodesEndsTheConnection) {
  limits.max_failed_joins = 3;
  make();
  hub->opened(2, clock);
  EXPECT_EQ(error_of(in(2, R"({"type":"hello","role":"viewer","code":"00000001"})"), 2), texts::kUnknownCode);
  EXPECT_EQ(error_of(in(2, R"({"type":"hello","role":"viewer","code":"00000002"})"), 2), texts::kUnknownCode);
  Actions third = in(2, R"({"type":"hello","role":"viewer","code":"00000003"})");
  ASSERT_EQ(third.size(), 2u);
  EXPECT_EQ(Json::parse(third[0].text).at("message"), texts::kTooManyWrong);
  EXPECT_EQ(third[1].kind, Action::Kind::Close);
  EXPECT_EQ(third[1].close_code, 1008);
}

TEST_F(HubTest, MalformedMessagesAreAnsweredAndTheConnectionKept) {
  hub->opened(1, clock);
  struct Case {
    std::string message;
    const char* error;
  } cases[] = {
      {"{not json", texts::kMalformed},
      {"", texts::kMalformed},
      {R"({"type":"hello","role":"agent"} trailing)", texts::kMalformed},
      {R"({"type":"hello","role":"agent",})", texts::kMalformed},
      {R"({"type":"signal","payload":{"sdp":"\x"}})", texts::kMalformed},
      {"{\"type\":\"hello\",\"role\":\"agent\",\"n\":01}", texts::kMalformed},
      {std::string(40, '[') + std::string(40, ']'), texts::kNotObject},
      {"{\"payload\":" + std::string(40, '[') + std::string(40, ']') + "}", texts::kMalformed},
      {"[1,2]", texts::kNotObject},
      {"\"hello\"", texts::kNotObject},
      {"null", texts::kNotObject},
      {R"({"type":1})", texts::kNoType},
      {R"({"role":"agent"})", texts::kNoType},
      {R"({"type":"hello","type":"leave"})", texts::kDuplicate},
      {R"({"type":"hello","t\u0079pe":"hello"})", texts::kDuplicate},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of(in(1, c.message), 1), c.error) << c.message;
  random.values = {1};
  EXPECT_EQ(only(in(1, R"({"type":"hello","role":"agent"})"), 1).at("type"), "created");
}

TEST_F(HubTest, MessageSizeLimit) {
  random.values = {12345678};
  live_session();
  const std::string head = R"({"type":"signal","payload":{"kind":"offer","sdp":")";
  const std::string tail = "\"}}";
  std::string fits = head + std::string(256 * 1024 - head.size() - tail.size(), 'a') + tail;
  ASSERT_EQ(fits.size(), 256u * 1024);
  EXPECT_EQ(sends(in(1, fits)).at(0).to, 2u);
  std::string over = head + std::string(256 * 1024 - head.size() - tail.size() + 1, 'a') + tail;
  EXPECT_EQ(error_of(in(1, over), 1), texts::kTooBig);
  EXPECT_EQ(error_of(hub->binary(1, clock), 1), texts::kBinary);
}

TEST_F(HubTest, RateLimitDropsExcessAndWarnsOncePerWindow) {
  limits.rate_max = 5;
  make();
  hub->opened(1, clock);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(error_of(in(1, "{}"), 1), texts::kNoType);
  EXPECT_EQ(error_of(in(1, R"({"type":"hello","role":"agent"})"), 1), texts::kRate);
  EXPECT_TRUE(in(1, R"({"type":"hello","role":"agent"})").empty());
  clock += 999;
  EXPECT_TRUE(in(1, "{}").empty());
  clock += 1;  // the first five are now a second old
  random.values = {3};
  EXPECT_EQ(only(in(1, R"({"type":"hello","role":"agent"})"), 1).at("type"), "created");
}

TEST_F(HubTest, IdleSessionsExpireButLiveOnesStay) {
  limits.idle_timeout = 60'000;
  make();
  random.values = {11111111, 22222222};
  for (ConnId id : {1, 2, 3, 4, 5}) hub->opened(id, clock);
  in(1, R"({"type":"hello","role":"agent"})");   // waits for a supporter
  in(2, R"({"type":"hello","role":"agent"})");   // goes live
  in(3, R"({"type":"hello","role":"viewer","code":"22222222"})");
  in(2, R"({"type":"approve"})");
  clock += 30'000;
  EXPECT_TRUE(hub->tick(clock).empty());
  // A supporter asking is activity of the session; its leaving starts the
  // wait afresh.
  in(5, R"({"type":"hello","role":"viewer","code":"11111111"})");
  in(5, R"({"type":"leave"})");
  clock += 59'999;
  Actions none = hub->tick(clock);
  for (const Action& a : none) EXPECT_NE(a.to, 1u);
  clock += 1;
  Actions out = hub->tick(clock);
  bool ended = false, closed = false;
  for (const Action& a : out) {
    EXPECT_NE(a.to, 2u);
    EXPECT_NE(a.to, 3u);
    if (a.to == 1 && a.kind == Action::Kind::Send) ended = Json::parse(a.text) == Json{{"type", "ended"}};
    if (a.to == 1 && a.kind == Action::Kind::Close) closed = true;
  }
  EXPECT_TRUE(ended);
  EXPECT_TRUE(closed);
  EXPECT_EQ(hub->session_count(), 1u);
  // Connection 4 never said hello and is closed as idle.
  bool idle_closed = false;
  for (const Action& a : out) idle_closed |= a.to == 4 && a.kind == Action::Kind::Close;
  EXPECT_TRUE(idle_closed);
  for (ConnId id : {1, 4, 5}) hub->closed(id);

  // The live session has been quiet far longer than the timeout; when its
  // supporter leaves, the session waits the full time again before expiring.
  clock += 600'000;
  EXPECT_TRUE(hub->tick(clock).empty());
  in(3, R"({"type":"leave"})");
  clock += 59'999;
  EXPECT_TRUE(hub->tick(clock).empty());
  clock += 1;
  EXPECT_FALSE(hub->tick(clock).empty());
  EXPECT_EQ(hub->session_count(), 0u);
}

// Only messages the protocol acts on keep a waiting session alive: garbage,
// unknown types, repeated hellos and signals that go nowhere do not.
TEST_F(HubTest, NothingButTheProtocolKeepsASessionAlive) {
  limits.idle_timeout = 60'000;
  limits.rate_max = 1000;
  struct Case {
    const char* name;
    ConnId from;  // 1: the agent, 2: a supporter who asked and waits
    std::string message;
  } cases[] = {
      {"garbage", 1, "{not json"},
      {"not an object", 1, "[1]"},
      {"no type", 1, R"({"role":"agent"})"},
      {"an unknown type", 1, R"({"type":"keepalive"})"},
      {"a repeated hello", 1, R"({"type":"hello","role":"agent"})"},
      {"a signal before approval", 1, R"({"type":"signal","payload":{"kind":"offer"}})"},
      {"an answer to a request that is gone", 1, R"({"type":"approve","requestId":"nope"})"},
      {"the supporter's signal before approval", 2, R"({"type":"signal","payload":{}})"},
      {"the supporter's garbage", 2, "]]"},
      {"a binary frame", 1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    make();
    random.values = {12345678};
    hub->opened(1, clock);
    hub->opened(2, clock);
    in(1, R"({"type":"hello","role":"agent"})");
    in(2, R"({"type":"hello","role":"viewer","code":"12345678"})");
    const Millis created = clock;
    bool ended = false;
    for (int i = 0; i < 10 && !ended; ++i) {
      clock += 10'000;
      if (c.message.empty()) hub->binary(c.from, clock);
      else in(c.from, c.message);
      for (const Action& a : hub->tick(clock)) ended |= a.to == 1 && a.kind == Action::Kind::Close;
    }
    EXPECT_TRUE(ended);
    EXPECT_EQ(clock - created, 60'000);
    EXPECT_EQ(hub->session_count(), 0u);
  }
}

TEST_F(HubTest, UnansweredJoinExpiresForBoth) {
  limits.idle_timeout = 1000;
  make();
  random.values = {12345678};
  hub->opened(1, clock);
  hub->opened(2, clock);
  in(1, R"({"type":"hello","role":"agent"})");
  in(2, R"({"type":"hello","role":"viewer","code":"12345678"})");
  clock += 1000;
  auto out = sends(hub->tick(clock));
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].to, 1u);
  EXPECT_EQ(out[1].to, 2u);
  EXPECT_EQ(out[1].message.dump(), R"({"type":"ended"})");
  EXPECT_EQ(hub->session_count(), 0u);
}

}  // namespace
