// "peer_lost": the agent gave up the path to the supporter it approved. The
// server ends that share for the supporter and takes a new join on the code.
#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "signaling.h"

using namespace palomir::devserver;
using palomir::Json;

namespace {

class OneCode : public RandomSource {
 public:
  palomir::Result<uint32_t> next() override { return 12345678u; }
};

struct Sent {
  ConnId to;
  Json message;
};

class PeerLostTest : public ::testing::Test {
 protected:
  static constexpr ConnId kAgent = 1;
  static constexpr ConnId kViewer = 2;
  static constexpr ConnId kSecond = 3;

  OneCode random;
  std::unique_ptr<Hub> hub = std::make_unique<Hub>(random, Json::array());
  Millis clock = 1000;

  std::vector<Sent> in(ConnId id, const std::string& text) {
    std::vector<Sent> out;
    for (const Action& a : hub->text(id, text, clock)) {
      if (a.kind == Action::Kind::Send) out.push_back({a.to, Json::parse(a.text)});
      else ADD_FAILURE() << "unexpected close of " << a.to;
    }
    return out;
  }
  static std::vector<std::string> types_to(const std::vector<Sent>& sent, ConnId to) {
    std::vector<std::string> out;
    for (const Sent& s : sent) {
      if (s.to == to) out.push_back(s.message.value("type", ""));
    }
    return out;
  }
  // The request id of the join_request the agent got among `sent`.
  static std::string request_of(const std::vector<Sent>& sent) {
    for (const Sent& s : sent) {
      if (s.to == kAgent && s.message.value("type", "") == "join_request") return s.message.value("requestId", "");
    }
    ADD_FAILURE() << "no join_request";
    return {};
  }
  std::string join(ConnId viewer) {
    hub->opened(viewer, clock);
    return request_of(in(viewer, R"({"type":"hello","role":"viewer","code":"12345678"})"));
  }
  // Agent with the code, viewer joined and approved; the approved request id.
  std::string live() {
    hub->opened(kAgent, clock);
    in(kAgent, R"({"type":"hello","role":"agent"})");
    const std::string request = join(kViewer);
    EXPECT_EQ(types_to(in(kAgent, R"({"type":"approve","requestId":")" + request + R"("})"), kAgent),
              std::vector<std::string>{"peer_ready"});
    return request;
  }
  static std::string lost(const std::optional<std::string>& request) {
    return request ? R"({"type":"peer_lost","requestId":")" + *request + R"("})" : R"({"type":"peer_lost"})";
  }
  // Whether the agent's signals still reach the first viewer.
  bool relays_to_viewer() {
    return types_to(in(kAgent, R"({"type":"signal","payload":{"kind":"ice"}})"), kViewer) ==
           std::vector<std::string>{"signal"};
  }
};

TEST_F(PeerLostTest, EndsTheShareForTheSupporterAndTakesANewJoinNeedingANewApproval) {
  // Named by its id, or without one (an agent that does not know ids).
  for (const bool named : {true, false}) {
    SCOPED_TRACE(named ? "with the request id" : "without an id");
    hub = std::make_unique<Hub>(random, Json::array());
    const std::string request = live();
    ASSERT_TRUE(relays_to_viewer());

    const auto sent = in(kAgent, lost(named ? std::optional(request) : std::nullopt));
    ASSERT_EQ(sent.size(), 1u) << "the agent is told nothing: it gave up itself";
    EXPECT_EQ(sent[0].to, kViewer);
    EXPECT_EQ(sent[0].message.dump(), R"({"type":"share_ended"})");
    EXPECT_FALSE(relays_to_viewer()) << "nothing more reaches the supporter";
    EXPECT_EQ(hub->session_count(), 1u) << "the session waits with its code";

    // The viewer's own socket is no longer in the session.
    EXPECT_EQ(types_to(in(kViewer, R"({"type":"signal","payload":{"kind":"ice"}})"), kViewer),
              std::vector<std::string>{"error"});
    // Its closing afterwards tells the agent nothing.
    for (const Action& a : hub->closed(kViewer)) ADD_FAILURE() << "action for " << a.to << ": " << a.text;

    // Another supporter with the code (from the first one's address) asks anew.
    const auto asked = [&] {
      hub->opened(kSecond, clock);
      return in(kSecond, R"({"type":"hello","role":"viewer","code":"12345678"})");
    }();
    EXPECT_EQ(types_to(asked, kSecond), std::vector<std::string>{"joined"}) << "not busy";
    const std::string next = request_of(asked);
    EXPECT_NE(next, request);
    // Not approved by the old answer: it needs the customer's new click.
    EXPECT_EQ(types_to(in(kSecond, R"({"type":"signal","payload":{"kind":"answer"}})"), kSecond),
              std::vector<std::string>{"error"});
    EXPECT_TRUE(in(kAgent, R"({"type":"approve","requestId":")" + request + R"("})").empty());
    const auto approved = in(kAgent, R"({"type":"approve","requestId":")" + next + R"("})");
    EXPECT_EQ(types_to(approved, kAgent), std::vector<std::string>{"peer_ready"});
    EXPECT_EQ(types_to(approved, kSecond), std::vector<std::string>{"approve"});
  }
}

TEST_F(PeerLostTest, AReportThatNamesNoCurrentApprovedRequestChangesNothing) {
  const std::string request = live();
  // An older request, a made-up one, or an id that is not a string.
  for (const std::string& text : {lost(std::to_string(std::stoi(request) - 1)), lost("nope"),
                                 std::string(R"({"type":"peer_lost","requestId":)") + request + "}"}) {
    SCOPED_TRACE(text);
    EXPECT_TRUE(in(kAgent, text).empty());
    EXPECT_TRUE(relays_to_viewer());
  }
  // A request the customer has not approved yet is answered with "reject".
  hub->closed(kViewer);
  const std::string pending = join(kSecond);
  EXPECT_TRUE(in(kAgent, lost(pending)).empty());
  hub->opened(4, clock);
  const auto busy = in(4, R"({"type":"hello","role":"viewer","code":"12345678"})");
  ASSERT_EQ(busy.size(), 1u);
  EXPECT_EQ(busy[0].message.value("message", ""), texts::kBusy);
}

TEST_F(PeerLostTest, OnlyTheAgentSendsIt) {
  live();
  const auto from_viewer = in(kViewer, lost(std::nullopt));
  ASSERT_EQ(from_viewer.size(), 1u);
  EXPECT_EQ(from_viewer[0].message.value("message", ""), std::string(texts::kNotForRole) + "peer_lost");
  hub->opened(9, clock);
  const auto from_nobody = in(9, lost(std::nullopt));
  ASSERT_EQ(from_nobody.size(), 1u);
  EXPECT_EQ(from_nobody[0].message.value("message", ""), texts::kNoHello);
  EXPECT_TRUE(relays_to_viewer());
}

}  // namespace
