#include "link_model.h"

#include <charconv>
#include <cmath>
#include <utility>

#include "common/json.h"

namespace palomir::testnet {

Direction::Direction(uint64_t seed, std::size_t max_in_flight)
    : max_in_flight_(max_in_flight), rng_(seed ? seed : 0x9e3779b97f4a7c15ull) {}

double Direction::next_uniform() {
  // xorshift64*: reproducible loss patterns for a given seed.
  rng_ ^= rng_ >> 12;
  rng_ ^= rng_ << 25;
  rng_ ^= rng_ >> 27;
  const uint64_t r = rng_ * 0x2545f4914f6cdd1dull;
  return static_cast<double>(r >> 11) * 0x1.0p-53;
}

bool Direction::push(Micros now, Packet packet) {
  if (down_) {
    ++counters_.cut;
    return false;
  }
  if (settings_.loss > 0 && next_uniform() < settings_.loss) {
    ++counters_.lost;
    return false;
  }
  if (queue_.size() >= max_in_flight_) {
    ++counters_.overflow;
    return false;
  }
  // A shorter delay set while packets are on the way must not let a new
  // packet overtake them: links do not reorder.
  Micros due = now + settings_.delay;
  if (!queue_.empty() && queue_.back().due > due) due = queue_.back().due;
  queue_.push_back({due, std::move(packet)});
  return true;
}

std::optional<Micros> Direction::next_due() const {
  if (queue_.empty()) return std::nullopt;
  return queue_.front().due;
}

std::optional<Packet> Direction::pop_due(Micros now) {
  if (queue_.empty() || queue_.front().due > now) return std::nullopt;
  Packet packet = std::move(queue_.front().packet);
  queue_.pop_front();
  ++counters_.passed;
  counters_.passed_bytes += packet.size();
  return packet;
}

namespace {

std::vector<std::string_view> words(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
    std::size_t j = i;
    while (j < line.size() && line[j] != ' ' && line[j] != '\t' && line[j] != '\r') ++j;
    if (j > i) out.push_back(line.substr(i, j - i));
    i = j;
  }
  return out;
}

std::optional<double> number(std::string_view text) {
  double value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) return std::nullopt;
  return value;
}

Json direction_json(const Direction& d) {
  const auto& c = d.counters();
  return Json{{"delay_ms", static_cast<double>(d.settings().delay) / 1000.0},
              {"loss", d.settings().loss},
              {"down", d.down()},
              {"in_flight", d.in_flight()},
              {"passed", c.passed},
              {"passed_bytes", c.passed_bytes},
              {"lost", c.lost},
              {"cut", c.cut},
              {"overflow", c.overflow}};
}

}  // namespace

Result<Command> parse_command(std::string_view line) {
  const auto w = words(line);
  if (w.empty()) return fail("empty command");
  if (w[0] == "stats" && w.size() == 1) return Command{Command::Kind::Stats};
  if (w[0] == "link" && w.size() == 2) {
    if (w[1] == "down") return Command{Command::Kind::LinkDown};
    if (w[1] == "up") return Command{Command::Kind::LinkUp};
    return fail("link takes up or down");
  }
  if ((w[0] == "delay" || w[0] == "loss") && w.size() == 3) {
    const auto a = number(w[1]);
    const auto b = number(w[2]);
    const bool delay = w[0] == "delay";
    const double top = delay ? 60000.0 : 1.0;
    if (!a || !b || *a < 0 || *b < 0 || *a > top || *b > top) {
      return fail(delay ? "delay takes two numbers of milliseconds from 0 to 60000"
                        : "loss takes two shares from 0 to 1");
    }
    return Command{delay ? Command::Kind::Delay : Command::Kind::Loss, *a, *b};
  }
  return fail("unknown command: " + std::string(line.substr(0, 80)));
}

std::string stats_json(const Direction& a_to_b, const Direction& b_to_a) {
  return Json{{"a_to_b", direction_json(a_to_b)}, {"b_to_a", direction_json(b_to_a)}}.dump();
}

}  // namespace palomir::testnet
