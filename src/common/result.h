#pragma once
// Failures that carry a user-facing text travel as Result values, never as
// exceptions: the text is what the page shows.
#include <expected>
#include <string>
#include <utility>

namespace palomir {

template <class T>
using Result = std::expected<T, std::string>;

inline std::unexpected<std::string> fail(std::string message) {
  return std::unexpected<std::string>(std::move(message));
}

}  // namespace palomir
