#include "guess_limits.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstdio>

namespace palomir::devserver {

namespace {

const std::string kOverflow = "*";

}  // namespace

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

const std::string& GuessLimits::key_for(const std::string& source) const {
  if (sources_.size() < policy_.max_sources || sources_.contains(source)) return source;
  return kOverflow;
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

Millis GuessLimits::wait(const std::string& source, Millis now) const {
  const auto it = sources_.find(key_for(source));
  if (it == sources_.end()) return 0;
  const Record& record = it->second;
  Millis wait = std::max<Millis>(0, record.until - now);
  if (global_.until > now && remembered(record, policy_.per_source, now)) {
    wait = std::max(wait, global_.until - now);
  }
  return wait;
}

void GuessLimits::miss(const std::string& source, Millis now) {
  count(sources_[key_for(source)], policy_.per_source, now);
  count(global_, policy_.global, now);
}

void GuessLimits::prune(Millis now) {
  std::erase_if(sources_, [&](const auto& entry) {
    return !remembered(entry.second, policy_.per_source, now) && entry.second.until <= now;
  });
}

}  // namespace palomir::devserver
