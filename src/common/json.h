#pragma once
// Ordered JSON: results keep their members in the order they are written,
// which is part of what the pages and tests rely on.
#include <nlohmann/json.hpp>

namespace palomir {
using Json = nlohmann::ordered_json;
}
