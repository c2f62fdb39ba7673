// --help and --version, answered the same way by every tool and benchmark program (the two
// bridge programs keep the exact command line their protocols fix).
#pragma once

#include <iostream>
#include <optional>
#include <string_view>

namespace corlith::tools {

inline constexpr std::string_view kCorlithVersion = "0.1.0";

// When any argument is --help (or -h) or --version, prints the help text or
// "<program> (Corlith) <version>" on standard output and gives exit status 0; otherwise none,
// and the program goes on with its own arguments.
inline std::optional<int> answerHelpOrVersion(int argc, char** argv, std::string_view program,
                                              std::string_view help) {
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--version") {
      std::cout << program << " (Corlith) " << kCorlithVersion << "\n";
      return 0;
    }
    if (arg == "--help" || arg == "-h") {
      std::cout << help;
      if (!help.empty() && help.back() != '\n') std::cout << "\n";
      return 0;
    }
  }
  return std::nullopt;
}

}  // namespace corlith::tools
