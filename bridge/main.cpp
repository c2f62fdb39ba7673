/*
 * Drops the program name and returns runMain's result as the exit status.
 */
#include <string>
#include <vector>

#include "bridge/runner.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return corlith::bridge::runMain(args);
}
