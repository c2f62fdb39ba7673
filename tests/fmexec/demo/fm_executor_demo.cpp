// fm-executor-demo --model DIR --request FILE.json
//
// Answers one request with the model folder the way the framework asks a custom model: prints
// every channel event as one JSON line, in the order sent; a request that fails ends with
// {"error": <case>, "message": <text>} and exit status 1. The request file's keys are those of
// RequestFile (tests/fmexec/executor_harness.h).
#include <iostream>
#include <optional>

#include "executor_harness.h"
#include "platform/error/error.h"
#include "platform/io/bounded_file.h"
#include "platform/json/json.h"

int main(int argc, char** argv) {
  using namespace corlith;
  std::string model, requestPath;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    if (flag == "--model")
      model = argv[i + 1];
    else if (flag == "--request")
      requestPath = argv[i + 1];
  }
  if (model.empty() || requestPath.empty()) {
    std::cerr << "usage: fm-executor-demo --model DIR --request FILE.json\n";
    return 2;
  }
  try {
    // A regular file under the cap of a JSON record: /dev/zero or a FIFO is refused, not read
    // forever.
    std::optional<std::string> text = io::readBoundedFile(requestPath, io::kMaxTextFileBytes);
    if (!text) throw io::FileReadError::unreadable(requestPath, "no such file");
    auto file = test_fmexec::RequestFile::parse(parseJSON(*text));
    MLXLanguageModel value = test_fmexec::folderModel(model, file.capabilities, file.reasoning);
    test_fmexec::Outcome outcome = test_fmexec::respond(value, file.request, nullptr, &std::cout);
    if (outcome.error) std::rethrow_exception(outcome.error);
  } catch (const std::exception& e) {
    const auto* error = dynamic_cast<const Error*>(&e);
    JSONObject line{{"error", error ? error->caseName() : std::string("exception")},
                    {"message", std::string(e.what())}};
    if (error) line.set("message", error->message());
    std::cout << writeJSON(JSONValue(line)) << std::endl;
    return 1;
  }
  return 0;
}
