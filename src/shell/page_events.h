#pragma once
// Native-to-page events ("chat-toast", "pen"): to every listener of an event
// name in every window, or to the windows of one label.
#include <string_view>

#include "common/json.h"
#include "common/result.h"

namespace palomir::shell {

class PageEvents {
 public:
  virtual ~PageEvents() = default;
  virtual Result<void> emit(std::string_view event, const Json& payload) = 0;
  virtual Result<void> emit_to(std::string_view label, std::string_view event, const Json& payload) = 0;
};

}  // namespace palomir::shell
