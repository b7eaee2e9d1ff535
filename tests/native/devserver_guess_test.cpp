// Limits on guessing access codes: per source address and server-wide,
// across connections, counted on wrong codes only.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "guess_limits.h"
#include "signaling.h"

using namespace palomir::devserver;
using palomir::Json;

namespace {

TEST(DevserverGuess, SourceKeysGroupOneHost) {
  struct Case {
    const char* address;
    const char* key;
  } cases[] = {
      {"127.0.0.1", "127.0.0.1"},
      {"10.1.2.3", "10.1.2.3"},
      {"::ffff:10.1.2.3", "10.1.2.3"},  // IPv4 on a dual-stack socket
      {"2001:db8:1:2:3:4:5:6", "2001:0db8:0001:0002::/64"},
      {"2001:db8:1:2::ffff", "2001:0db8:0001:0002::/64"},
      {"2001:db8:1:3::1", "2001:0db8:0001:0003::/64"},
      {"::1", "0000:0000:0000:0000::/64"},
      {"fe80::1%eth0", "fe80:0000:0000:0000::/64"},
      {"", "?"},
      {"not an address", "?"},
      {"10.1.2.3:80", "?"},
  };
  for (const Case& c : cases) EXPECT_EQ(source_key(c.address), c.key) << c.address;
}

TEST(DevserverGuess, WaitsDoubleUpToTheCapAndAreForgotten) {
  GuessPolicy policy;
  policy.per_source = {2, 1000, 8000, 60'000};
  policy.global = {1'000'000, 1000, 1000, 60'000};
  GuessLimits limits(policy);
  Millis now = 0;
  const std::string a = "10.0.0.1";
  // A burst of two, then 1 s, 2 s, 4 s, 8 s, 8 s.
  for (Millis expected : {0, 1000, 2000, 4000, 8000, 8000}) {
    ASSERT_EQ(limits.wait(a, now), 0) << "may guess at " << now;
    limits.miss(a, now);
    EXPECT_EQ(limits.wait(a, now), expected);
    EXPECT_EQ(limits.wait(a, now + expected), 0);
    now += expected;
  }
  EXPECT_EQ(limits.wait("10.0.0.2", now), 0) << "another source is not held";
  // Quiet for the forget time: a fresh start with a burst of two again.
  now += 60'000;
  limits.prune(now);
  EXPECT_EQ(limits.tracked(), 0u);
  limits.miss(a, now);
  EXPECT_EQ(limits.wait(a, now), 0);
  limits.miss(a, now);
  EXPECT_EQ(limits.wait(a, now), 1000);
}

TEST(DevserverGuess, ServerWideWaitHoldsSourcesThatGuessedWrong) {
  GuessPolicy policy;
  policy.per_source = {100, 1000, 1000, 60'000};
  policy.global = {3, 5000, 5000, 60'000};
  GuessLimits limits(policy);
  for (const char* source : {"10.0.0.1", "10.0.0.2", "10.0.0.3"}) limits.miss(source, 0);
  // The third wrong code overall starts the server-wide wait.
  for (const char* source : {"10.0.0.1", "10.0.0.3"}) EXPECT_EQ(limits.wait(source, 100), 4900) << source;
  // A supporter with a clean record still gets its try.
  EXPECT_EQ(limits.wait("10.0.0.9", 100), 0);
  EXPECT_EQ(limits.wait("10.0.0.1", 5000), 0);
}

// Addresses without a record are held only by the first-guess budget: a
// flood of fresh addresses gets that many looked at per window, and every
// wait it causes ends within the window.
TEST(DevserverGuess, FreshAddressesShareOnlyTheFirstGuessBudget) {
  GuessPolicy policy;
  policy.first_guesses = 30;
  policy.first_window = 60'000;
  GuessLimits limits(policy);
  int looked_at = 0;
  Millis now = 0;
  Millis longest = 0;
  // 5,000 fresh addresses, one every 10 ms.
  for (int i = 0; i < 5000; ++i, now += 10) {
    const std::string source = "10.1." + std::to_string(i / 250) + "." + std::to_string(i % 250);
    const Millis wait = limits.wait(source, now);
    longest = std::max(longest, wait);
    if (wait > 0) continue;
    limits.miss(source, now);
    ++looked_at;
  }
  EXPECT_EQ(looked_at, 30);
  EXPECT_LE(longest, 60'000);
  EXPECT_EQ(limits.tracked(), 30u) << "an address that was refused unseen leaves no record";
  // A clean address told to wait gets its try once that wait is over.
  const Millis told = limits.wait("192.0.2.1", now);
  EXPECT_GT(told, 0);
  EXPECT_EQ(limits.wait("192.0.2.1", now + told), 0);
  // An address with a record is held by its own wait, not by the budget.
  limits.prune(now + told);
  EXPECT_EQ(limits.wait("10.1.0.0", now + told), 0);
}

// The table holds at most max_sources records, one per address. Full, it
// makes room only by dropping a record whose wait is over, oldest first.
TEST(DevserverGuess, AFullTableNeverSharesARecord) {
  GuessPolicy policy;
  policy.per_source = {2, 1000, 1000, 60'000};
  policy.global = {1'000'000, 1000, 1000, 60'000};
  policy.first_guesses = 1000;
  policy.max_sources = 2;
  GuessLimits limits(policy);
  limits.miss("10.0.0.1", 0);
  limits.miss("10.0.0.1", 0);  // waits until 1000
  limits.miss("10.0.0.2", 10);
  limits.miss("10.0.0.2", 10);  // waits until 1010
  // Full and the oldest still waits: the newcomer goes unrecorded.
  limits.miss("10.0.0.3", 20);
  EXPECT_EQ(limits.tracked(), 2u);
  EXPECT_EQ(limits.wait("10.0.0.1", 20), 980) << "a record that waits is kept";
  EXPECT_EQ(limits.wait("10.0.0.3", 20), 0) << "an unrecorded address is not held for the others";
  EXPECT_EQ(limits.wait("10.0.0.4", 20), 0) << "nor is a fresh one";
  // Once the oldest wait is over, that record makes room.
  limits.miss("10.0.0.3", 1000);
  EXPECT_EQ(limits.tracked(), 2u);
  EXPECT_EQ(limits.wait("10.0.0.1", 1000), 0);
  EXPECT_EQ(limits.wait("10.0.0.2", 1000), 10) << "the younger record is kept";
  limits.miss("10.0.0.3", 1000);
  EXPECT_EQ(limits.wait("10.0.0.3", 1000), 1000) << "the newcomer has a record of its own";
  EXPECT_EQ(limits.wait("10.0.0.5", 1000), 0);
}

class NoRandom : public RandomSource {
 public:
  std::deque<uint32_t> values;
  palomir::Result<uint32_t> next() override {
    if (values.empty()) return palomir::fail("empty");
    const uint32_t v = values.front();
    values.pop_front();
    return v;
  }
};

class HubGuessTest : public ::testing::Test {
 protected:
  NoRandom random;
  HubLimits limits;
  std::unique_ptr<Hub> hub;
  Millis clock = 1000;
  ConnId next = 100;

  void SetUp() override {
    limits.max_failed_joins = 10;
    hub = std::make_unique<Hub>(random, Json::array(), limits);
    random.values = {12345678};
    hub->opened(1, clock, "192.0.2.1");
    hub->text(1, R"({"type":"hello","role":"agent"})", clock);
  }
  ConnId open_from(const std::string& source) {
    hub->opened(++next, clock, source);
    return next;
  }
  // The answer to a join: "joined", "unknown", "wait" or the error text.
  std::string join(ConnId id, const std::string& code) {
    Actions out = hub->text(id, R"({"type":"hello","role":"viewer","code":")" + code + "\"}", clock);
    if (out.empty() || out[0].kind != Action::Kind::Send) return "nothing";
    const Json first = Json::parse(out[0].text);
    if (first.value("type", "") == "joined") return "joined";
    const std::string message = first.value("message", "");
    if (message == texts::kUnknownCode || message == texts::kTooManyWrong) return "unknown";
    if (message.starts_with(texts::kWaitHead)) {
      told_seconds = std::stoi(message.substr(std::string_view(texts::kWaitHead).size()));
      return "wait";
    }
    return message;
  }
  // Joins from a connection of its own, waiting as long as it is told to;
  // returns the answer that was not a wait and adds the seconds waited.
  std::string join_patiently(const std::string& source, const std::string& code, int& waited) {
    for (int attempt = 0; attempt < 10; ++attempt) {
      const ConnId id = open_from(source);
      const std::string answer = join(id, code);
      hub->closed(id);
      if (answer != "wait") return answer;
      waited += told_seconds;
      clock += told_seconds * 1000;
    }
    return "still waiting";
  }
  int told_seconds = 0;  // of the latest "wait"
};

// The flood that once locked every new supporter out: past the table's old
// size every fresh address shared one record, which one wrong code held.
TEST_F(HubGuessTest, SeventyThousandAddressesLockNoCleanSupporterOut) {
  int looked_at = 0;
  int longest = 0;
  // One wrong code from each of 70,000 addresses, 127.1.0.0 upwards, two a
  // millisecond, each on a connection of its own.
  for (int i = 0; i < 70'000; ++i) {
    if (i % 2 == 0) ++clock;
    const std::string source = "127." + std::to_string(1 + i / 65536) + "." + std::to_string(i / 256 % 256) + "." +
                               std::to_string(i % 256);
    const ConnId id = open_from(source);
    const std::string answer = join(id, "00000001");
    if (answer == "unknown") {
      ++looked_at;
    } else if (answer == "wait") {
      longest = std::max(longest, told_seconds);
    } else {
      ADD_FAILURE() << answer;
    }
    hub->closed(id);
  }
  EXPECT_EQ(looked_at, 30) << "fresh addresses share the first-guess budget of 30 a minute";
  EXPECT_LE(longest, 60);
  EXPECT_EQ(hub->tracked_sources(), 30u);
  EXPECT_EQ(hub->connection_count(), 1u);

  // A supporter from a clean address with the right code gets in, at worst
  // after the server-wide wait, which ends within a minute.
  int waited = 0;
  EXPECT_EQ(join_patiently("198.51.100.7", "12345678", waited), "joined");
  EXPECT_LE(waited, 60);

  // One more address guessing twenty times is held by its own record as
  // before: a burst of five, then 1 s, 2 s, 4 s ... up to 5 minutes.
  std::vector<int> waits;
  for (int guess = 0; guess < 20; ++guess) {
    int before = 0;
    ASSERT_EQ(join_patiently("203.0.113.9", "00000001", before), "unknown");
    if (guess > 0) waits.push_back(before);
  }
  const std::vector<int> doubling = {0, 0, 0, 0, 1, 2, 4, 8, 16, 32, 64, 128, 256, 300, 300, 300, 300, 300, 300};
  EXPECT_EQ(waits, doubling);
  EXPECT_EQ(hub->tracked_sources(), 31u);
}

// One address spread over fifty connections guesses no faster than one.
TEST_F(HubGuessTest, ManyConnectionsFromOneAddressShareItsLimit) {
  std::vector<ConnId> crowd;
  for (int i = 0; i < 50; ++i) crowd.push_back(open_from("203.0.113.5"));
  int looked_at = 0;
  int refused = 0;
  // Ten simulated seconds, each connection trying every 100 ms.
  for (int tick = 0; tick < 100; ++tick, clock += 100) {
    for (ConnId id : crowd) {
      const std::string answer = join(id, "00000001");
      if (answer == "unknown") ++looked_at;
      else if (answer == "wait") ++refused;
      else ADD_FAILURE() << answer;
    }
  }
  // A burst of five, then waits of 1, 2 and 4 s fit into the ten seconds.
  EXPECT_EQ(looked_at, 8);
  EXPECT_EQ(looked_at + refused, 5000);
  // While it waits, even the right code from that address is not looked at.
  EXPECT_EQ(join(open_from("203.0.113.5"), "12345678"), "wait");
  // A supporter elsewhere joins at once.
  EXPECT_EQ(join(open_from("198.51.100.7"), "12345678"), "joined");
}

TEST_F(HubGuessTest, TheWaitIsToldInWholeSeconds) {
  const ConnId id = open_from("203.0.113.5");
  for (int i = 0; i < 5; ++i) join(id, "00000001");  // the fifth starts a wait of one second
  clock += 1;
  Actions out = hub->text(id, R"({"type":"hello","role":"viewer","code":"00000003"})", clock);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(Json::parse(out[0].text).value("message", ""),
            std::string(texts::kWaitHead) + "1" + texts::kWaitTail);
}

TEST_F(HubGuessTest, OnlyWrongCodesCount) {
  const ConnId id = open_from("203.0.113.5");
  // Malformed codes and busy or right ones are not guesses.
  for (int i = 0; i < 20; ++i) EXPECT_EQ(join(id, "1234"), texts::kBadCode);
  EXPECT_EQ(join(id, "12345678"), "joined");
  for (int i = 0; i < 20; ++i) EXPECT_EQ(join(open_from("203.0.113.5"), "12345678"), texts::kBusy);
  hub->text(id, R"({"type":"leave"})", clock);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(join(id, "00000001"), "unknown");
  EXPECT_EQ(join(id, "12345678"), "wait") << "a right code did not wipe the count";
}

// Once a supporter has joined with a code, the code is unknown to everyone
// else for the rest of its session; that supporter may ask again.
TEST_F(HubGuessTest, AJoinedCodeAnswersOnlyItsSupporter) {
  const ConnId first = open_from("198.51.100.7");
  EXPECT_EQ(join(first, "12345678"), "joined");
  hub->text(first, R"({"type":"leave"})", clock);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(join(open_from("203.0.113.5"), "12345678"), "unknown");
  EXPECT_EQ(join(open_from("203.0.113.5"), "00000001"), "unknown");
  EXPECT_EQ(join(open_from("203.0.113.5"), "12345678"), "wait") << "those were counted as wrong";
  // The supporter comes back (also after a rejection) on a new connection.
  const ConnId again = open_from("198.51.100.7");
  EXPECT_EQ(join(again, "12345678"), "joined");
  hub->text(1, R"({"type":"reject"})", clock);
  EXPECT_EQ(join(open_from("198.51.100.7"), "12345678"), "joined");
}

}  // namespace
