// Hostile model folders through the built CorlithMLX: each request gives one error line, valid
// UTF-8, with the child's memory bounded, and the same process then answers a good request.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "bridge_model/smollm2_folder.h"
#include "platform/json/json.h"
#include "platform/unicode/unicode.h"
#include "support/model_folder.h"
#include "support/run_program.h"

namespace {

namespace fs = std::filesystem;
using corlith::JSONValue;
using corlith::parseJSON;
using corlith::bridge_model::smollm2Available;
using corlith::bridge_model::smollm2Folder;
using corlith::test_support::ScratchFolder;
using corlith::testing::binaryPath;
using corlith::testing::ProgramOptions;
using corlith::testing::runProgram;
using corlith::testing::splitLines;

// The folder path goes into the JSON unescaped, so it must hold no quote or backslash. The closing
// newline ends the request, which lets several be joined into one input.
std::string request(const fs::path& folder) {
  return R"({"snapshot":")" + folder.string() +
         R"(","messages":[{"role":"user","content":"hi"}],"context":4096,"max_tokens":2})"
         "\n";
}

// The small model's files linked into `folder`; `config` replaces keys of its config.json.
void linkedSmolLM2(const fs::path& folder, const std::string& configChanges = "{}") {
  fs::create_directories(folder);
  // config.json is left out of the links because it is written below: opening a link for writing
  // would overwrite the small model's own file.
  for (const auto& entry : fs::directory_iterator(smollm2Folder()))
    if (entry.path().filename() != "config.json")
      fs::create_symlink(entry.path(), folder / entry.path().filename());
  std::ifstream in(smollm2Folder() / "config.json");
  std::stringstream text;
  text << in.rdbuf();
  JSONValue config = parseJSON(text.str());
  JSONValue overrides = parseJSON(configChanges);
  // Overrides replace whole top-level values and leave the other keys alone, so the default "{}"
  // gives a config equal in content to the small model's.
  for (const auto& [key, value] : overrides.asObject()) config.mutableObject().set(key, value);
  std::ofstream(folder / "config.json") << corlith::writeJSON(config);
}

// The remove must come first. It deletes the link and not its target, so whatever `make` writes
// lands in the scratch folder and not in the shared model. It also frees the name, without which
// mkfifo and create_symlink would fail.
void replaceWith(const fs::path& file, const std::function<void(const fs::path&)>& make) {
  fs::remove(file);
  make(file);
}

// `makeFolder` gets a path that does not exist yet and has to create it. `expected` is looked for
// in the parsed message, so it is written as plain UTF-8 without JSON escapes.
struct Case {
  std::string name;
  std::function<void(const fs::path&)> makeFolder;
  std::string expected;  // part of the error line's message
};

TEST(HostileFolderProgram, EachFolderGivesOneErrorLineThenAGoodRequestIsServed) {
  if (!smollm2Available()) GTEST_SKIP() << "small model folder not present";
  const std::vector<Case> cases = {
      {"a million layers",
       [](const fs::path& f) { linkedSmolLM2(f, R"({"num_hidden_layers":1000000})"); },
       "num_hidden_layers"},
      {"hidden size 10^9",
       [](const fs::path& f) { linkedSmolLM2(f, R"({"hidden_size":1000000000})"); }, "hidden_size"},
      {"config.json links to /dev/zero",
       [](const fs::path& f) {
         linkedSmolLM2(f);
         replaceWith(f / "config.json",
                     [](const fs::path& p) { fs::create_symlink("/dev/zero", p); });
       },
       "not a regular file"},
      {"config.json is a FIFO",
       [](const fs::path& f) {
         linkedSmolLM2(f);
         replaceWith(f / "config.json",
                     [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); });
       },
       "not a regular file"},
      {"model.safetensors is a FIFO",
       [](const fs::path& f) {
         linkedSmolLM2(f);
         replaceWith(f / "model.safetensors",
                     [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); });
       },
       "not a regular file"},
      {"tokenizer_config.json unreadable",
       [](const fs::path& f) {
         linkedSmolLM2(f);
         replaceWith(f / "tokenizer_config.json", [](const fs::path& p) {
           // This is a real copy because changing permissions follows links: on a link, it would
           // take away access to the shared model's file.
           fs::copy_file(smollm2Folder() / "tokenizer_config.json", p);
           fs::permissions(p, fs::perms::none);
         });
       },
       "Permission denied"},
      {"model type with invalid UTF-8",
       [](const fs::path& f) {
         linkedSmolLM2(f);
         replaceWith(f / "config.json", [](const fs::path& p) {
           // Written by hand because writeJSON would replace the invalid bytes before they reached
           // the program. Each of the two bad bytes must come back as one U+FFFD in the error
           // line.
           std::ofstream(p) << "{\"model_type\":\"ll\xff\xfema\"}";
         });
       },
       "ll\xEF\xBF\xBD\xEF\xBF\xBDma"},
      {"a chat template that renders nothing",
       [](const fs::path& f) {
         linkedSmolLM2(f);
         replaceWith(f / "tokenizer_config.json", [](const fs::path& p) {
           // The template yields an empty string, and with add_bos_token false no leading token is
           // requested that could make the prompt non-empty.
           std::ofstream(p) << R"({"chat_template":"{{ '' }}","add_bos_token":false})";
         });
       },
       "emptyPrompt"},
  };
  // One process takes every hostile folder, then a good request: its peak memory bounds them all.
  ScratchFolder scratch;
  std::string input;
  for (size_t i = 0; i < cases.size(); ++i) {
    fs::path folder = scratch / ("model" + std::to_string(i));
    cases[i].makeFolder(folder);
    // Requests are joined in case order, so output line i is the answer to case i. A case that
    // printed two lines, or none, would shift the ones after it and fail their checks.
    input += request(folder);
  }
  input += request(smollm2Folder());
  ProgramOptions options;
  options.timeoutSeconds = 120;  // a hang guard only
  // Root can read a file whatever its mode, so the unreadable tokenizer case only means something
  // when the child runs without that privilege.
  options.withoutPermissionOverride = true;
  auto r = runProgram(binaryPath("CorlithMLX"), {"--stdio"}, input, options);
  ASSERT_FALSE(r.timedOut) << r.out;
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_EQ(r.err, "");
  // The figure is in kilobytes: 2 << 20 of them is 2 GiB, and it has to cover the good request's
  // real model load as well.
  EXPECT_LT(r.peakResidentKilobytes, 2L << 20);
  auto lines = splitLines(r.out);
  // With 8 cases this asks for at least 10 lines: errors at 0 to 7, metadata at 8 and a later
  // done. It is an ASSERT because the indexing below relies on it.
  ASSERT_GE(lines.size(), cases.size() + 2) << r.out;
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    // Validity is checked on the raw line, before parsing, so it covers the bytes the program
    // actually wrote.
    EXPECT_TRUE(corlith::unicode::isValidUtf8(lines[i])) << lines[i];
    JSONValue error = parseJSON(lines[i]);
    EXPECT_EQ(error["event"].asString(), "error") << lines[i];
    EXPECT_EQ(error["code"].asString(), "generation-failed");
    EXPECT_NE(error["message"].asString().find(cases[i].expected), std::string::npos) << lines[i];
  }
  // The good request after them is served.
  EXPECT_EQ(parseJSON(lines[cases.size()])["event"].asString(), "metadata") << lines[cases.size()];
  // The number of lines between metadata and done is left open, so the end is found from the back.
  EXPECT_EQ(parseJSON(lines.back())["event"].asString(), "done") << lines.back();
}

}  // namespace
