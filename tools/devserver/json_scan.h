#pragma once
// Locates the top-level members of a JSON object without building a tree,
// so a member's value can be passed on byte for byte.
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace palomir::devserver {

struct RawMember {
  std::string key;          // decoded member name
  std::string_view value;   // the value's exact text
};

// Members in document order. Fails on anything that is not one object
// (surrounding white space allowed) or that nests deeper than max_depth.
// Grammar details inside values are left to a full validator.
Result<std::vector<RawMember>> scan_object(std::string_view text, int max_depth);

}  // namespace palomir::devserver
