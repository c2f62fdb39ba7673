// CorlithAppleModel's line loop over the scripted framework: every fuzzed line is a request.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

#include "fuzz_support.h"
#include "platform/fm/framework.h"
#include "platform/json/json.h"
#include "scripted/scripted_framework.h"
#include "system-model/apple_model_bridge.h"

namespace {

// An available model with replies, a tool call and an error turn, so requests reach the session.
const char* kScript = R"({"os_version":"26.4","availability":"available","locale_supported":true,
  "context_size":4096,"turns":[{"snapshots":["Hel",{"content":"Hello","tokens":2}]},
  {"tool_calls":[{"name":"weather","arguments":{"city":"Paris"}}]},
  {"snapshots":["x"],"error":{"type":"GenerationError","case":"exceededContextWindowSize"}}]})";

int nullOutput() {
  static int fd = ::open("/dev/null", O_WRONLY);
  return fd;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace corlith;
  static const JSONValue script = parseJSON(kScript);
  // A fresh binding per run: the scripted turns start again.
  fm::installFramework(testing::makeScriptedFramework(script));
  int in = fuzz::memoryFile(fuzz::asText(data, size));
  if (in < 0) return 0;
  AppleModelBridge::main({"CorlithAppleModel", "--stdio"}, in, nullOutput());
  ::close(in);
  return 0;
}
