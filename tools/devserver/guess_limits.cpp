#include "guess_limits.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <iterator>

namespace palomir::devserver {

std::string source_key(std::string_view address) {
  std::string text(address);
  // A scope ("fe80::1%eth0") names the link, not the host.
  if (const auto percent = text.find('%'); percent != std::string::npos) text.resize(percent);
  in_addr v4{};
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) return text;
  std::array<unsigned char, 16> v6{};
  if (inet_pton(AF_INET6, text.c_str(), v6.data()) != 1) return "?";
  const bool mapped = std::all_of(v6.begin(), v6.begin() + 10, [](unsigned char b) { return b == 0; }) &&
                      v6[10] == 0xff && v6[11] == 0xff;
  char out[48];
  if (mapped) {
    std::snprintf(out, sizeof out, "%u.%u.%u.%u", v6[12], v6[13], v6[14], v6[15]);
  } else {
    std::snprintf(out, sizeof out, "%02x%02x:%02x%02x:%02x%02x:%02x%02x::/64", v6[0], v6[1], v6[2], v6[3], v6[4],
                  v6[5], v6[6], v6[7]);
  }
  return out;
}

void GuessLimits::count(Record& record, const BackoffPolicy& policy, Millis now) {
  if (!remembered(record, policy, now)) record.misses = 0;
  ++record.misses;
  record.last_miss = now;
  const int beyond = record.misses - policy.burst + 1;
  if (beyond <= 0) return;
  Millis wait = policy.first_wait;
  for (int i = 1; i < beyond && wait < policy.max_wait; ++i) wait *= 2;
  record.until = now + std::min(wait, policy.max_wait);
}

Millis GuessLimits::first_guess_wait(Millis now) const {
  // first_ holds the latest first guesses only; the budget is spent while
  // the oldest of a full set is still inside the window.
  if (policy_.first_guesses == 0) return policy_.first_window;
  if (first_.size() < policy_.first_guesses) return 0;
  return std::max<Millis>(0, first_.front() + policy_.first_window - now);
}

Millis GuessLimits::wait(const std::string& source, Millis now) const {
  const auto it = index_.find(source);
  if (it == index_.end() || !remembered(it->second->record, policy_.per_source, now)) {
    return first_guess_wait(now);
  }
  const Record& record = it->second->record;
  Millis wait = std::max<Millis>(0, record.until - now);
  if (global_.until > now) wait = std::max(wait, global_.until - now);
  return wait;
}

void GuessLimits::miss(const std::string& source, Millis now) {
  count(global_, policy_.global, now);
  auto it = index_.find(source);
  if (it == index_.end() || !remembered(it->second->record, policy_.per_source, now)) {
    first_.push_back(now);
    while (first_.size() > policy_.first_guesses) first_.pop_front();
  }
  if (it != index_.end()) {
    count(it->second->record, policy_.per_source, now);
    order_.splice(order_.end(), order_, it->second);
    return;
  }
  if (order_.size() >= policy_.max_sources) {
    // Only a record whose wait is over makes room: dropping one that still
    // waits would hand that address its guesses back at once.
    if (order_.empty() || order_.front().record.until > now) return;
    index_.erase(order_.front().key);
    order_.pop_front();
  }
  order_.push_back(Entry{source, {}});
  auto added = std::prev(order_.end());
  index_.emplace(added->key, added);
  count(added->record, policy_.per_source, now);
}

void GuessLimits::prune(Millis now) {
  while (!order_.empty()) {
    const Record& oldest = order_.front().record;
    if (remembered(oldest, policy_.per_source, now) || oldest.until > now) break;
    index_.erase(order_.front().key);
    order_.pop_front();
  }
  while (!first_.empty() && now - first_.front() >= policy_.first_window) first_.pop_front();
}

}  // namespace palomir::devserver
