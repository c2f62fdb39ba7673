// Runs CorlithAppleModelScripted on a script and request lines, with the framework calls it
// made, and checks the output-line form of every run.
#pragma once

#include <string>
#include <vector>

#include "program_run.h"

namespace corlith::testing {

struct ScriptedRun {
  RunResult result;
  std::vector<JSONValue> calls;  // the framework calls, in order

  const std::vector<std::string>& lines() const { return result.lines; }
  JSONValue line(size_t i) const { return result.json(i); }
  // The framework calls named `name`.
  std::vector<JSONValue> callsNamed(const std::string& name) const {
    std::vector<JSONValue> out;
    for (const auto& c : calls)
      if (c["call"].isString() && c["call"].asString() == name) out.push_back(c);
    return out;
  }
};

// Every line is one JSON object, compact, keys sorted, one LF; nothing on standard error.
inline void expectWellFormed(const RunResult& r) {
  EXPECT_TRUE(r.eachLineEndsWithLF) << r.out;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  JSONWriteOptions sorted;
  sorted.sortKeys = true;
  for (const auto& line : r.lines) {
    JSONValue v = parseJSON(line);
    EXPECT_TRUE(v.isObject()) << line;
    EXPECT_EQ(writeJSON(v, sorted), line);
  }
}

inline ScriptedRun runScripted(const std::string& scriptText,
                               const std::vector<std::string>& requests,
                               const std::vector<std::string>& args = {"--stdio"}) {
  TempFile record;
  JSONValue script = parseJSON(scriptText);
  script.mutableObject().set("record", record.path());
  TempFile scriptFile(writeJSON(script));
  std::string input;
  for (const auto& r : requests) input += r + "\n";
  ScriptedRun run;
  run.result = runProgram("CorlithAppleModelScripted", args, input, scriptFile.path());
  expectWellFormed(run.result);
  std::string recorded = record.read();
  size_t start = 0;
  while (start < recorded.size()) {
    size_t nl = recorded.find('\n', start);
    run.calls.push_back(parseJSON(recorded.substr(start, nl - start)));
    start = nl + 1;
  }
  // No framework operation was reached on a version that lacks it.
  for (const auto& c : run.callsNamed("versionViolation")) ADD_FAILURE() << writeJSON(c);
  return run;
}

// {"messages":[{"role":"user","content":<text>}]} plus extra members (JSON text, no braces).
inline std::string userRequest(const std::string& text, const std::string& extra = {}) {
  std::string r = R"({"messages":[{"role":"user","content":)" + writeJSON(JSONValue(text)) + "}]";
  if (!extra.empty()) r += "," + extra;
  return r + "}";
}

}  // namespace corlith::testing
