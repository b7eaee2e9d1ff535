#pragma once
// The pages' Content-Security-Policy, built from the two build settings and
// the loopback origin of the shell's own frame channel.
#include <cstdint>
#include <string>
#include <string_view>

namespace palomir::shell {

// "wss://host:port" style origin of a URL ("" when it has none).
std::string origin_of(std::string_view url);

std::string content_policy(std::string_view signaling_url, std::string_view update_base_url,
                           uint16_t channel_port);

}  // namespace palomir::shell
