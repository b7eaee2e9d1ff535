#pragma once
// What the server checks of a certificate and key before serving them, so
// that a bad file (at start or on SIGHUP) never replaces a working pair.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace palomir::devserver {

struct TlsPairInfo {
  std::string subject;               // the leaf's subject, one line
  int64_t not_after_unix = 0;        // the leaf's end of validity
  std::vector<std::string> names;    // its DNS names (lower case) and IP addresses ([v6] in brackets)
};

// `cert_pem`: the leaf first, then its intermediates; `key_pem`: an
// unencrypted private key. Fails when either does not parse, the key is not
// the leaf's, or the leaf is not valid at `now_unix`.
Result<TlsPairInfo> check_tls_pair(std::string_view cert_pem, std::string_view key_pem, int64_t now_unix);

}  // namespace palomir::devserver
