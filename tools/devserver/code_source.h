#pragma once
// Access codes: eight decimal digits drawn from the kernel's CSPRNG.
#include <cstdint>
#include <functional>
#include <string>

#include "common/result.h"

namespace palomir::devserver {

class RandomSource {
 public:
  virtual ~RandomSource() = default;
  virtual Result<uint32_t> next() = 0;
};

// getrandom(2), falling back to /dev/urandom where the call is unavailable.
class SystemRandom final : public RandomSource {
 public:
  Result<uint32_t> next() override;
};

// Uniform over 00000000..99999999 (rejection sampling, no modulo bias).
Result<std::string> random_code(RandomSource& random);

// A code for which `taken` is false; gives up after a bounded number of draws.
Result<std::string> issue_code(RandomSource& random, const std::function<bool(const std::string&)>& taken);

bool is_code(std::string_view text);

}  // namespace palomir::devserver
