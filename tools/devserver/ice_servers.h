#pragma once
// The ICE servers handed to both peers in "created" and "joined": a fixed
// list, and, when a TURN relay shares a secret with us, one more entry with
// time-limited credentials made for each hand-out (the TURN REST scheme: the
// user name is "<expiry>:<id>", expiry in Unix seconds, and the password is
// base64(HMAC-SHA1(secret, user name)), which the relay checks on its own).
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"

namespace palomir::devserver {

struct TurnRest {
  std::string secret;
  std::vector<std::string> urls;  // e.g. "turn:10.0.0.1:3478?transport=udp"
  int64_t ttl_seconds = 3600;
};

int64_t system_unix_seconds();

class IceServers {
 public:
  // Fixed entries only; anything but a JSON list counts as none.
  IceServers(Json fixed = Json::array());  // NOLINT: a plain list converts
  IceServers(Json fixed, TurnRest turn, std::function<int64_t()> unix_seconds = system_unix_seconds);

  // The list for one hand-out; `id` names the receiver in the user name.
  Json list(std::string_view id) const;

 private:
  Json fixed_;
  std::optional<TurnRest> turn_;
  std::function<int64_t()> unix_seconds_;
};

// base64(HMAC-SHA1(secret, username)).
std::string turn_rest_password(std::string_view secret, std::string_view username);

}  // namespace palomir::devserver
