#include "ice_servers.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <chrono>
#include <utility>

namespace palomir::devserver {

int64_t system_unix_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

IceServers::IceServers(Json fixed) : fixed_(fixed.is_array() ? std::move(fixed) : Json::array()) {}

IceServers::IceServers(Json fixed, TurnRest turn, std::function<int64_t()> unix_seconds)
    : IceServers(std::move(fixed)) {
  turn_ = std::move(turn);
  unix_seconds_ = std::move(unix_seconds);
}

Json IceServers::list(std::string_view id) const {
  Json out = fixed_;
  if (!turn_) return out;
  const std::string username = std::to_string(unix_seconds_() + turn_->ttl_seconds) + ":" + std::string(id);
  Json entry;
  entry["urls"] = turn_->urls;
  entry["username"] = username;
  entry["credential"] = turn_rest_password(turn_->secret, username);
  out.push_back(std::move(entry));
  return out;
}

std::string turn_rest_password(std::string_view secret, std::string_view username) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  HMAC(EVP_sha1(), secret.data(), static_cast<int>(secret.size()), reinterpret_cast<const unsigned char*>(username.data()),
       username.size(), mac, &length);
  std::string text(4 * ((length + 2) / 3) + 1, '\0');
  const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), mac, static_cast<int>(length));
  text.resize(written > 0 ? static_cast<std::size_t>(written) : 0);
  return text;
}

}  // namespace palomir::devserver
