// CorlithAppleModelScripted: the bridge over the scripted framework binding, for tests. The
// script is the JSON file named by CORLITH_FM_SCRIPT.
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/json/json.h"
#include "scripted/scripted_framework.h"
#include "system-model/apple_model_bridge.h"

int main(int argc, char** argv) {
  corlith::JSONValue script = corlith::JSONValue::object();
  if (const char* path = std::getenv("CORLITH_FM_SCRIPT")) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    script = corlith::parseJSON(text.str());
  }
  corlith::fm::installFramework(corlith::testing::makeScriptedFramework(script));
  std::vector<std::string> args(argv, argv + argc);
  return corlith::AppleModelBridge::main(args);
}
