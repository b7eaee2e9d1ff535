#include "code_source.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <fstream>

namespace palomir::devserver {

Result<uint32_t> SystemRandom::next() {
  uint32_t value = 0;
  for (;;) {
    const ssize_t got = getrandom(&value, sizeof value, 0);
    if (got == static_cast<ssize_t>(sizeof value)) return value;
    if (got < 0 && errno == EINTR) continue;
    break;
  }
  std::ifstream urandom("/dev/urandom", std::ios::binary);
  if (urandom.read(reinterpret_cast<char*>(&value), sizeof value)) return value;
  return fail("난수를 얻지 못했습니다.");
}

Result<std::string> random_code(RandomSource& random) {
  constexpr uint64_t kCodes = 100'000'000;
  // Largest multiple of kCodes that fits in 32 bits; draws at or above it are redrawn.
  constexpr uint64_t kLimit = (uint64_t{1} << 32) / kCodes * kCodes;
  for (int attempt = 0; attempt < 64; ++attempt) {
    auto draw = random.next();
    if (!draw) return fail(draw.error());
    if (*draw >= kLimit) continue;
    char text[9];
    std::snprintf(text, sizeof text, "%08u", static_cast<unsigned>(*draw % kCodes));
    return std::string(text, 8);
  }
  return fail("난수를 얻지 못했습니다.");
}

Result<std::string> issue_code(RandomSource& random,
                               const std::function<bool(const std::string&)>& taken) {
  for (int attempt = 0; attempt < 32; ++attempt) {
    auto code = random_code(random);
    if (!code) return code;
    if (!taken(*code)) return code;
  }
  return fail("접속 코드를 발급하지 못했습니다.");
}

bool is_code(std::string_view text) {
  if (text.size() != 8) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace palomir::devserver
