#pragma once
// The server's options in one table: the command line and the config file
// both come from it, so every config key is a long option of the same name.
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace palomir::devserver {

struct OptionSpec {
  std::string_view name;        // long option, and config key
  std::string_view value_name;  // empty: a flag without a value
  std::string_view help;
  std::string_view default_value;
  bool repeatable = false;
  bool in_file = true;  // false: command line only (the config file's own name)
};

std::span<const OptionSpec> option_table();

// A config file: one `key = value` per line, '#' starts a comment line.
// Keys are the long options; a flag's value is true or false; a repeatable
// key may appear again, others only once. Answers the equivalent
// "--key=value" arguments, or the first fault with its line number.
Result<std::vector<std::string>> config_arguments(std::string_view text,
                                                  std::span<const OptionSpec> table = option_table());

}  // namespace palomir::devserver
