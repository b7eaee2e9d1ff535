#pragma once
// One direction of an emulated link: a fixed one-way delay, random loss and
// an on/off switch, as the kernel's netem would give them (this project's
// test machines have no netem). Packets keep their order; time is in
// microseconds of a monotonic clock supplied by the caller.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"

namespace palomir::testnet {

using Micros = int64_t;
using Packet = std::vector<uint8_t>;

struct DirectionSettings {
  Micros delay = 0;  // one way
  double loss = 0;   // share of packets dropped at random, 0..1
};

struct DirectionCounters {
  uint64_t passed = 0;        // packets handed on
  uint64_t passed_bytes = 0;
  uint64_t lost = 0;          // dropped by the loss setting
  uint64_t cut = 0;           // dropped while the link was down
  uint64_t overflow = 0;      // dropped because too much was in flight
};

class Direction {
 public:
  explicit Direction(uint64_t seed, std::size_t max_in_flight = 20000);

  void set(DirectionSettings settings) { settings_ = settings; }
  DirectionSettings settings() const { return settings_; }
  // A link that is down drops what arrives; packets already on the way
  // still arrive, as on a real path cut behind them.
  void set_down(bool down) { down_ = down; }
  bool down() const { return down_; }

  // A packet entering at `now`: false when it was dropped.
  bool push(Micros now, Packet packet);
  // When the oldest packet is due, if any is on the way.
  std::optional<Micros> next_due() const;
  // The oldest packet if it is due at `now`.
  std::optional<Packet> pop_due(Micros now);

  std::size_t in_flight() const { return queue_.size(); }
  const DirectionCounters& counters() const { return counters_; }

 private:
  struct Entry {
    Micros due;
    Packet packet;
  };
  double next_uniform();

  DirectionSettings settings_;
  bool down_ = false;
  std::deque<Entry> queue_;
  std::size_t max_in_flight_;
  uint64_t rng_;
  DirectionCounters counters_;
};

// The wire's control language, one command a line:
//   delay <a-to-b ms> <b-to-a ms>
//   loss <a-to-b share> <b-to-a share>       (0..1)
//   link down | link up
//   stats
struct Command {
  enum class Kind { Delay, Loss, LinkDown, LinkUp, Stats };
  Kind kind;
  double a_to_b = 0;
  double b_to_a = 0;
};
Result<Command> parse_command(std::string_view line);

// One line of JSON with both directions' counters and settings.
std::string stats_json(const Direction& a_to_b, const Direction& b_to_a);

}  // namespace palomir::testnet
