// The emulated link of the test network: delay, order, loss, outage and the
// control language of the wire.
#include <gtest/gtest.h>

#include "common/json.h"
#include "link_model.h"

using namespace palomir::testnet;

namespace {

Packet packet(uint8_t tag, std::size_t size = 100) { return Packet(size, tag); }

}  // namespace

TEST(LinkDirection, HoldsEachPacketForTheDelayAndKeepsTheOrder) {
  Direction d(1);
  d.set({40000, 0});
  ASSERT_TRUE(d.push(1000, packet(1)));
  ASSERT_TRUE(d.push(5000, packet(2)));
  EXPECT_EQ(d.next_due(), 41000);
  EXPECT_FALSE(d.pop_due(40999));
  auto first = d.pop_due(41000);
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)[0], 1);
  EXPECT_FALSE(d.pop_due(44999));
  auto second = d.pop_due(45000);
  ASSERT_TRUE(second);
  EXPECT_EQ((*second)[0], 2);
  EXPECT_FALSE(d.next_due());
  EXPECT_EQ(d.counters().passed, 2u);
  EXPECT_EQ(d.counters().passed_bytes, 200u);
}

TEST(LinkDirection, AShorterDelayNeverLetsAPacketOvertake) {
  Direction d(1);
  d.set({100000, 0});
  d.push(0, packet(1));
  d.set({0, 0});
  d.push(10, packet(2));
  // The second is due at once but must wait behind the first.
  EXPECT_FALSE(d.pop_due(50));
  EXPECT_EQ(d.next_due(), 100000);
  EXPECT_EQ((*d.pop_due(100000))[0], 1);
  EXPECT_EQ((*d.pop_due(100000))[0], 2);
}

TEST(LinkDirection, ADownLinkDropsWhatArrivesButDeliversWhatIsOnTheWay) {
  Direction d(1);
  d.set({20000, 0});
  d.push(0, packet(1));
  d.set_down(true);
  EXPECT_FALSE(d.push(10, packet(2)));
  EXPECT_EQ((*d.pop_due(20000))[0], 1);
  d.set_down(false);
  EXPECT_TRUE(d.push(30000, packet(3)));
  EXPECT_EQ((*d.pop_due(50000))[0], 3);
  EXPECT_EQ(d.counters().cut, 1u);
  EXPECT_EQ(d.counters().passed, 2u);
}

TEST(LinkDirection, LossDropsAboutTheShareSetAndIsReproducible) {
  struct Case {
    double loss;
    double low, high;  // bounds on the dropped share of 20000 packets
  };
  for (const Case c : {Case{0.0, 0.0, 0.0}, Case{0.01, 0.007, 0.013}, Case{0.2, 0.185, 0.215}, Case{1.0, 1.0, 1.0}}) {
    Direction d(42), same(42);
    d.set({0, c.loss});
    same.set({0, c.loss});
    int dropped = 0;
    for (int i = 0; i < 20000; ++i) {
      const bool kept = d.push(i, packet(0, 1));
      EXPECT_EQ(same.push(i, packet(0, 1)), kept) << "seed 42 must drop the same packets";
      if (!kept) ++dropped;
      d.pop_due(i);
      same.pop_due(i);
    }
    const double share = dropped / 20000.0;
    EXPECT_GE(share, c.low) << "loss " << c.loss;
    EXPECT_LE(share, c.high) << "loss " << c.loss;
    EXPECT_EQ(d.counters().lost, static_cast<uint64_t>(dropped));
  }
}

TEST(LinkDirection, InFlightIsBounded) {
  Direction d(1, 3);
  d.set({1000000, 0});
  for (int i = 0; i < 5; ++i) d.push(i, packet(static_cast<uint8_t>(i)));
  EXPECT_EQ(d.in_flight(), 3u);
  EXPECT_EQ(d.counters().overflow, 2u);
}

TEST(LinkCommand, ParsesTheControlLanguage) {
  struct Case {
    const char* line;
    bool ok;
    Command::Kind kind;
    double a, b;
  };
  const Case cases[] = {
      {"delay 40 60", true, Command::Kind::Delay, 40, 60},
      {"  loss 0.01 0\r", true, Command::Kind::Loss, 0.01, 0},
      {"link down", true, Command::Kind::LinkDown, 0, 0},
      {"link up", true, Command::Kind::LinkUp, 0, 0},
      {"stats", true, Command::Kind::Stats, 0, 0},
      {"", false, {}, 0, 0},
      {"delay 40", false, {}, 0, 0},
      {"delay -1 0", false, {}, 0, 0},
      {"delay 1e9 0", false, {}, 0, 0},
      {"loss 1.5 0", false, {}, 0, 0},
      {"loss nan 0", false, {}, 0, 0},
      {"loss 0.1x 0", false, {}, 0, 0},
      {"link sideways", false, {}, 0, 0},
      {"reboot", false, {}, 0, 0},
  };
  for (const Case& c : cases) {
    const auto command = parse_command(c.line);
    ASSERT_EQ(command.has_value(), c.ok) << '"' << c.line << '"';
    if (!c.ok) {
      EXPECT_FALSE(command.error().empty());
      continue;
    }
    EXPECT_EQ(command->kind, c.kind) << c.line;
    EXPECT_DOUBLE_EQ(command->a_to_b, c.a) << c.line;
    EXPECT_DOUBLE_EQ(command->b_to_a, c.b) << c.line;
  }
}

TEST(LinkCommand, StatsNameBothDirections) {
  Direction up(1), down(2);
  up.set({40000, 0.01});
  down.set_down(true);
  up.push(0, packet(1, 50));
  up.pop_due(40000);
  down.push(0, packet(2));
  const auto stats = palomir::Json::parse(stats_json(up, down));
  EXPECT_EQ(stats["a_to_b"]["delay_ms"], 40.0);
  EXPECT_EQ(stats["a_to_b"]["loss"], 0.01);
  EXPECT_EQ(stats["a_to_b"]["passed_bytes"], 50);
  EXPECT_EQ(stats["b_to_a"]["down"], true);
  EXPECT_EQ(stats["b_to_a"]["cut"], 1);
}
