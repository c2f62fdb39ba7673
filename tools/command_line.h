// Command-line pieces the tools share: the usage error (exit status 2) and number options.
#pragma once

#include <charconv>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "tools/program_options.h"

namespace corlith::tools {

struct UsageError {
  std::string message;
};

// The whole text as a number of type T, or a UsageError naming the option.
template <class T>
T parseNumber(std::string_view option, std::string_view text) {
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty())
    throw UsageError{std::string(option) + " needs " +
                     (std::is_integral_v<T> ? "an integer" : "a number") + ", got '" +
                     std::string(text) + "'"};
  return value;
}

inline int parseCount(std::string_view option, std::string_view text) {
  return parseNumber<int>(option, text);
}

// Answers --help and --version, else parses the command line into `out` (a record with a
// `help` flag), printing the help text or the usage error. Gives the exit status when the program
// is done (0 after --help, 2 for a usage error), none when it should go on.
template <class CommandLine, class Parse>
std::optional<int> parseCommandLine(std::string_view tool, std::string_view helpText, Parse&& parse,
                                    int argc, char** argv, CommandLine& out) {
  if (auto status = answerHelpOrVersion(argc, argv, tool, helpText)) return status;
  try {
    out = parse(argc, argv);
  } catch (const UsageError& e) {
    std::cerr << tool << ": " << e.message << "\n(see " << tool << " --help)\n";
    return 2;
  }
  if (out.help) {
    std::cout << helpText;
    return 0;
  }
  return std::nullopt;
}

}  // namespace corlith::tools
