// CorlithAppleModel: the on-device system model, over the private line protocol.
#include <string>
#include <vector>

#include "system-model/apple_model_bridge.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  return corlith::AppleModelBridge::main(args);
}
