#pragma once
// Hands an address or a path to the system's default handler for it, with no
// particular application named.
#include <string_view>

#include "common/result.h"

namespace palomir::commands {

class Opener {
 public:
  virtual ~Opener() = default;
  // `target` is an address ("scheme:...") or an absolute path. Answers once
  // the handler has been started or refused; the error is the cause.
  virtual Result<void> open(std::string_view target) = 0;
};

// Addresses a page may open itself: http://, https://, mailto: and tel:.
bool page_may_open(std::string_view url);
// The pages' openUrl: refuses anything outside page_may_open.
Result<void> open_for_page(Opener& opener, std::string_view url);

}  // namespace palomir::commands

