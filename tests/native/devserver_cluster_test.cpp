// What Hub asks of the state shared between instances, and the envelope the
// instances pass to each other: against a fake store, without Redis.
#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "cluster_wire.h"
#include "common/json.h"
#include "signaling.h"

using namespace palomir::devserver;
using palomir::Json;

namespace {

class Draws : public RandomSource {
 public:
  explicit Draws(std::deque<uint32_t> values) : values_(std::move(values)) {}
  palomir::Result<uint32_t> next() override {
    if (values_.empty()) return 99999999u;
    const uint32_t v = values_.front();
    values_.pop_front();
    return v;
  }

 private:
  std::deque<uint32_t> values_;
};

// A store shared by name only: codes claimed by "other" or by us, guesses
// counted in one GuessLimits, a switch for Redis being away.
class FakeShared : public SharedState {
 public:
  std::map<std::string, std::string> codes;  // code -> instance, "-" when ended
  std::vector<std::string> calls;
  bool down = false;
  GuessLimits guesses;

  palomir::Result<bool> claim_code(const std::string& code) override {
    calls.push_back("claim " + code);
    if (down) return palomir::fail("down");
    return codes.emplace(code, "self").second;
  }
  void retire_code(const std::string& code) override {
    calls.push_back("retire " + code);
    codes[code] = "-";
  }
  palomir::Result<std::optional<std::string>> owner_of(const std::string& code) override {
    calls.push_back("owner " + code);
    if (down) return palomir::fail("down");
    const auto it = codes.find(code);
    if (it == codes.end() || it->second == "-" || it->second == "self") return std::nullopt;
    return std::optional<std::string>(it->second);
  }
  palomir::Result<Millis> guess_wait(const std::string& source, Millis now) override {
    if (down) return palomir::fail("down");
    return guesses.wait(source, now);
  }
  void guess_miss(const std::string& source, Millis now) override {
    calls.push_back("miss " + source);
    guesses.miss(source, now);
  }
  void prune(Millis now) override { guesses.prune(now); }
  std::size_t tracked_sources() const override { return guesses.tracked(); }
};

std::string kind(Action::Kind k) {
  switch (k) {
    case Action::Kind::Send: return "send";
    case Action::Kind::Close: return "close";
    case Action::Kind::Route: return "route";
    case Action::Kind::Unroute: return "unroute";
  }
  return "?";
}

std::string message_of(const Action& a) {
  if (a.kind != Action::Kind::Send) return {};
  return Json::parse(a.text).value("message", Json::parse(a.text).value("type", ""));
}

class HubSharingTest : public ::testing::Test {
 protected:
  static constexpr ConnId kAgent = 1;
  static constexpr ConnId kViewer = 2;
  FakeShared shared;
  Draws random{{11111111u, 22222222u}};
  Hub hub{random, Json::array(), HubLimits{}, &shared};
  Millis clock = 1000;

  Actions in(ConnId id, const std::string& text) { return hub.text(id, text, clock); }
};

TEST_F(HubSharingTest, ACodeClaimedByAnotherInstanceIsNotIssued) {
  shared.codes["11111111"] = "other";
  hub.opened(kAgent, clock);
  const Actions out = in(kAgent, R"({"type":"hello","role":"agent"})");
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(Json::parse(out[0].text).value("code", ""), "22222222");
  EXPECT_EQ(shared.codes["22222222"], "self");
  // Leaving marks the code ended for every instance.
  in(kAgent, R"({"type":"leave"})");
  EXPECT_EQ(shared.codes["22222222"], "-");
  EXPECT_EQ(shared.calls.back(), "retire 22222222");
  // What an instance sets again when Redis came back empty: the code with
  // the time it has left.
  hub.tick(clock + 1000);
  const auto retired = hub.retired_codes();
  ASSERT_EQ(retired.size(), 1u);
  EXPECT_EQ(retired[0].first, "22222222");
  EXPECT_EQ(retired[0].second, HubLimits{}.retired_code_memory - 1000);
}

TEST_F(HubSharingTest, AStoreOutOfReachRefusesNewSessionsAndJoinsWithoutCountingAGuess) {
  shared.down = true;
  hub.opened(kAgent, clock);
  Actions out = in(kAgent, R"({"type":"hello","role":"agent"})");
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(message_of(out[0]), texts::kFull);
  EXPECT_TRUE(hub.live_codes().empty());
  hub.opened(kViewer, clock);
  out = in(kViewer, R"({"type":"hello","role":"viewer","code":"12345678"})");
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(message_of(out[0]), texts::kUnavailable);
  for (const std::string& call : shared.calls) EXPECT_NE(call.rfind("miss", 0), 0u) << call;
}

TEST_F(HubSharingTest, ASupporterForAnotherInstancesSessionIsRoutedThereUntilItSaysHelloAgain) {
  shared.codes["33333333"] = "inst-b";
  hub.opened(kViewer, clock, "10.0.0.7");
  Actions out = in(kViewer, R"({"type":"hello","role":"viewer","code":"33333333"})");
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(kind(out[0].kind), "route");
  EXPECT_EQ(out[0].instance, "inst-b");
  EXPECT_EQ(Json::parse(out[0].text), Json::parse(R"({"type":"hello","role":"viewer","code":"33333333"})"));
  EXPECT_EQ(hub.route_of(kViewer), "inst-b");
  EXPECT_EQ(hub.routed_instances(), std::vector<std::string>{"inst-b"});

  // Everything else goes there as it came, answered there.
  const std::string signal = R"({"type":"signal","payload":{"a" : [1, 2]}})";
  out = in(kViewer, signal);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(kind(out[0].kind), "route");
  EXPECT_EQ(out[0].text, signal);
  // Garbage is still answered here and goes nowhere.
  out = in(kViewer, "{nope");
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(kind(out[0].kind), "send");

  // A routed connection is not idle while its session lives elsewhere.
  EXPECT_TRUE(hub.tick(clock + HubLimits{}.idle_timeout + 1).empty());

  // A new hello leaves that session first, then is handled here.
  out = in(kViewer, R"({"type":"hello","role":"viewer","code":"44444444"})");
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(kind(out[0].kind), "unroute");
  EXPECT_EQ(out[0].instance, "inst-b");
  EXPECT_EQ(message_of(out[1]), texts::kUnknownCode);
  EXPECT_EQ(shared.calls.back(), "miss 10.0.0.7");
  EXPECT_EQ(hub.route_of(kViewer), "");
}

TEST_F(HubSharingTest, ClosingOrLosingTheOtherInstanceEndsTheRoute) {
  shared.codes["33333333"] = "inst-b";
  hub.opened(kViewer, clock);
  hub.opened(3, clock);
  in(kViewer, R"({"type":"hello","role":"viewer","code":"33333333"})");
  in(3, R"({"type":"hello","role":"viewer","code":"33333333"})");

  Actions out = hub.closed(3);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(kind(out[0].kind), "unroute");

  out = hub.route_lost("inst-b");
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(kind(out[0].kind), "close");
  EXPECT_EQ(out[0].to, kViewer);
  EXPECT_EQ(out[0].close_code, 1011);
  EXPECT_TRUE(hub.routed_instances().empty());
  // The close that follows sends nothing more anywhere.
  EXPECT_TRUE(hub.closed(kViewer).empty());
}

TEST_F(HubSharingTest, WrongCodesAreCountedInTheSharedStoreAndAWaitingAddressIsNotLookedUp) {
  hub.opened(kViewer, clock, "10.0.0.9");
  for (int i = 0; i < GuessPolicy{}.per_source.burst; ++i) {
    const Actions out = in(kViewer, R"({"type":"hello","role":"viewer","code":"55555555"})");
    ASSERT_EQ(message_of(out.at(0)), texts::kUnknownCode);
  }
  shared.codes["55555555"] = "inst-b";  // would be routed if it were looked at
  const std::size_t calls = shared.calls.size();
  const Actions out = in(kViewer, R"({"type":"hello","role":"viewer","code":"55555555"})");
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(message_of(out[0]).rfind(texts::kWaitHead, 0), 0u);
  EXPECT_EQ(shared.calls.size(), calls);
}

TEST(DevserverClusterWire, EnvelopesSurviveTheTrip) {
  const Envelope cases[] = {
      {Envelope::Op::Message, "a1b2", 7, "::ffff:10.0.0.1", 0, R"({"type":"signal","payload":{"x":"a\nb c"}})"},
      {Envelope::Op::Message, "a1b2", 8, "fe80::1%eth0", 0, ""},
      {Envelope::Op::Send, "inst-b", 18446744073709551615ull, "", 0, "line one\nline two"},
      {Envelope::Op::Gone, "x", 1, "", 0, ""},
      {Envelope::Op::Close, "x", 2, "", 1011, ""},
  };
  for (const Envelope& e : cases) {
    const auto back = decode(encode(e));
    ASSERT_TRUE(back) << encode(e);
    EXPECT_EQ(back->op, e.op);
    EXPECT_EQ(back->from, e.from);
    EXPECT_EQ(back->conn, e.conn);
    EXPECT_EQ(back->address, e.address);
    EXPECT_EQ(back->close_code, e.close_code);
    EXPECT_EQ(back->text, e.text);
  }
}

TEST(DevserverClusterWire, AnythingElseIsRefused) {
  for (const char* payload : {"", "M", "M a 1 127.0.0.1", "M a 1\ntext", "M a 1 127.0.0.1 extra\nt", "S a 1",
                              "S a x\nt", "S a -1\nt", "S a 1 2\nt", "C a 1\n", "X a 1", "X a 1 70000",
                              "X a 1 1000\n", "Q a 1", "MM a 1 127.0.0.1\nt", "S a:b 1\nt", "S  1\nt",
                              "M a 1 1.2.3.4\\n\nt", "S a 18446744073709551616\nt"}) {
    EXPECT_FALSE(decode(payload)) << payload;
  }
}

TEST(DevserverClusterWire, RedisUrls) {
  struct Case {
    const char* url;
    const char* host;  // nullptr: refused
    int port;
    const char* password;
    int db;
  } cases[] = {
      {"redis://127.0.0.1", "127.0.0.1", 6379, "", 0},
      {"redis://cache.example:6380/2", "cache.example", 6380, "", 2},
      {"redis://:s3cr@t@10.0.0.2:7000", "10.0.0.2", 7000, "s3cr@t", 0},
      {"redis://[::1]:6390", "::1", 6390, "", 0},
      {"redis://[::1]", "::1", 6379, "", 0},
      {"redis://h/", "h", 6379, "", 0},
      {"http://127.0.0.1", nullptr, 0, "", 0},
      {"redis://", nullptr, 0, "", 0},
      {"redis://:6379", nullptr, 0, "", 0},
      {"redis://h:0", nullptr, 0, "", 0},
      {"redis://h:65536", nullptr, 0, "", 0},
      {"redis://h:12x", nullptr, 0, "", 0},
      {"redis://h/x", nullptr, 0, "", 0},
      {"redis://user:pw@h", nullptr, 0, "", 0},
      {"redis://[::1", nullptr, 0, "", 0},
  };
  for (const Case& c : cases) {
    const auto parsed = parse_redis_url(c.url);
    if (!c.host) {
      EXPECT_FALSE(parsed) << c.url;
      continue;
    }
    ASSERT_TRUE(parsed) << c.url << ": " << parsed.error();
    EXPECT_EQ(parsed->host, c.host) << c.url;
    EXPECT_EQ(parsed->port, c.port) << c.url;
    EXPECT_EQ(parsed->password, c.password) << c.url;
    EXPECT_EQ(parsed->db, c.db) << c.url;
  }
}

}  // namespace
