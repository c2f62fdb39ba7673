// The examples of docs/PROTOCOL.md run through the built CorlithMLX: each ```exchange block's
// ">" lines are sent and its "<" lines must be what comes back, so the page cannot drift from
// the program. The page's model folders stand for the bundled SmolLM2 folder and a scripted
// one written here; ids in UUID form match any UUID, and a string "..." any string.
#include <gtest/gtest.h>

#include <regex>
#include <sstream>

#include "../bridge/scripted_model_folder.h"
#include "platform/json/json.h"
#include "smollm2_folder.h"
#include "support/model_folder.h"
#include "support/read_file.h"
#include "support/run_program.h"

namespace corlith {
namespace {

namespace fs = std::filesystem;

// These names stand in the page's requests and replies. They are swapped for real folders before a
// request is sent and swapped back in the output before it is compared.
constexpr const char* kPageSmolLM2 = "/models/smollm2-135m-instruct";
constexpr const char* kPageScripted = "/models/tools-demo";

// One exchange block: the arguments for the program, its whole standard input with a newline after
// each line, and the expected output lines without their "< " mark.
struct Example {
  int line = 0;  // of the block's first line in the page
  std::vector<std::string> args;
  std::string input;
  std::vector<std::string> expected;
};

using test_support::readFile;

// Reads the page line by line. An empty block means the reader is outside an exchange, where other
// text and other kinds of code block are passed over; the closing fence stores the block and
// returns to that state.
std::vector<Example> pageExamples(const std::string& page) {
  std::vector<Example> out;
  std::istringstream in(page);
  std::optional<Example> block;
  int number = 0;
  for (std::string line; std::getline(in, line);) {
    ++number;
    if (!block) {
      // The number kept is that of the opening fence, which failure traces then point to.
      if (line == "```exchange") block = Example{number, {}, {}, {}};
      continue;
    }
    if (line == "```") {
      out.push_back(*block);
      block.reset();
    } else if (line.rfind("$ CorlithMLX", 0) == 0) {
      // The prefix "$ CorlithMLX" is 12 characters long, so "$ CorlithMLX --stdio" leaves one
      // argument. Arguments are split at whitespace, and quotes have no special meaning.
      std::istringstream words(line.substr(12));
      for (std::string w; words >> w;) block->args.push_back(w);
    } else if (line == ">" || line.rfind("> ", 0) == 0) {
      // A bare ">" sends an empty line.
      block->input += (line.size() > 2 ? line.substr(2) : "") + "\n";
    } else if (line.rfind("< ", 0) == 0) {
      block->expected.push_back(line.substr(2));
    } else {
      // The failure is recorded without ending the parse, so one run reports each bad line.
      ADD_FAILURE() << "docs/PROTOCOL.md:" << number
                    << ": an exchange line starts with $, > or <: " << line;
    }
  }
  return out;
}

void replaceAll(std::string& text, const std::string& from, const std::string& to) {
  // The search resumes after the inserted text. Turning "/" into "\/" would otherwise find the
  // same slash again and never finish. The text searched for must not be empty.
  for (size_t p = text.find(from); p != std::string::npos; p = text.find(from, p + to.size()))
    text.replace(p, from.size(), to);
}

// The page's folder names for the real ones, as the bridge writes them ("/" as "\/").
std::string asOnThePage(std::string text,
                        const std::vector<std::pair<std::string, std::string>>& folders) {
  for (const auto& [page, real] : folders) {
    replaceAll(text, real, page);
    // The first pass finds the path only where its slashes are plain. A path such as /tmp/x
    // appears in escaped JSON as \/tmp\/x, so both names are escaped alike for a second pass.
    std::string escapedReal = real, escapedPage = page;
    replaceAll(escapedReal, "/", "\\/");
    replaceAll(escapedPage, "/", "\\/");
    replaceAll(text, escapedReal, escapedPage);
  }
  return text;
}

// Compares recursively, and the order of the arguments matters: the wildcard and UUID rules are
// read from the expected side only.
bool matches(const JSONValue& expected, const JSONValue& actual) {
  static const std::regex uuid("[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}");
  if (expected.isString() && actual.isString()) {
    const std::string& e = expected.asString();
    const std::string& a = actual.asString();
    // The wildcard covers strings only. A number or null in its place reaches the final equality
    // and fails.
    if (e == "...") return true;
    if (std::regex_match(e, uuid)) return std::regex_match(a, uuid);
    return e == a;
  }
  if (expected.isObject() && actual.isObject()) {
    // Equal sizes, together with every expected key being found, mean that the key sets are the
    // same. An extra field in the reply therefore fails, while the order of keys is free.
    if (expected.size() != actual.size()) return false;
    for (const auto& [key, value] : expected.asObject()) {
      const JSONValue* other = actual.find(key);
      if (!other || !matches(value, *other)) return false;
    }
    return true;
  }
  if (expected.isArray() && actual.isArray()) {
    if (expected.size() != actual.size()) return false;
    for (size_t i = 0; i < expected.size(); ++i)
      if (!matches(expected[i], actual[i])) return false;
    return true;
  }
  return expected == actual;
}

// The scripted folder behind the page's tool-call example: the prompt's last word picks the
// reply token by token.
void writeToolsDemo(const fs::path& dir) {
  // The whole call is a single vocabulary entry, so the model emits it in one step.
  const std::string call = R"({"name": "read_file", "arguments": {"path": "/home/me/notes.txt"}})";
  testing::ScriptedModel m;
  m.vocabulary = {"<unk>",  "</s>", "TOOLS", "/home/me/notes.txt", call, "milk", "You",
                  "wrote:", "buy",  "milk."};
  // A prompt ending in the notes path gives the call and then the end token. One ending in "milk"
  // gives "You", "wrote:", "buy", "milk." and then the end token.
  m.next = {{"/home/me/notes.txt", call},
            {call, "</s>"},
            {"milk", "You"},
            {"You", "wrote:"},
            {"wrote:", "buy"},
            {"buy", "milk."},
            {"milk.", "</s>"}};
  // Nothing follows the last message's content, neither a role nor an assistant marker, so its
  // last word is the token that selects the reply.
  m.chatTemplate =
      "{% if tools %}TOOLS {% endif %}{% for m in messages %}{{ m['content'] }} {% endfor %}";
  testing::writeScriptedModelFolder(dir, m);
}

TEST(ProtocolPage, EveryExampleGivesTheLinesItShows) {
  fs::path pagePath = fs::path(CORLITH_SOURCE_DIR) / "docs/PROTOCOL.md";
  std::string page = readFile(pagePath);
  ASSERT_FALSE(page.empty()) << pagePath;
  auto examples = pageExamples(page);
  // If the parser stopped recognising the page's blocks, the loop below would have nothing to run
  // and would pass. This minimum prevents that.
  ASSERT_GE(examples.size(), 3u);

  test_support::ScratchFolder scratch;
  fs::path demo = scratch / "tools-demo";
  writeToolsDemo(demo);
  std::vector<std::pair<std::string, std::string>> folders = {
      {kPageScripted, demo.string()}, {kPageSmolLM2, bridge_model::smollm2Folder().string()}};
  int ran = 0;
  for (const auto& example : examples) {
    SCOPED_TRACE("docs/PROTOCOL.md:" + std::to_string(example.line));
    // Only the examples that name the bundled folder depend on it; the others still run without
    // it.
    if (example.input.find(kPageSmolLM2) != std::string::npos && !bridge_model::smollm2Available())
      continue;
    std::string input = example.input;
    for (const auto& [pageFolder, real] : folders) replaceAll(input, pageFolder, real);
    auto r = testing::runProgram(testing::binaryPath("CorlithMLX"), example.args, input);
    EXPECT_EQ(r.exitStatus, 0);
    EXPECT_EQ(r.err, "");
    auto lines = testing::splitLines(asOnThePage(r.out, folders));
    // This must stop the test on a mismatch, because the loop below uses one index for both lists.
    ASSERT_EQ(lines.size(), example.expected.size()) << r.out;
    for (size_t i = 0; i < lines.size(); ++i)
      EXPECT_TRUE(matches(parseJSON(example.expected[i]), parseJSON(lines[i])))
          << "the page shows " << example.expected[i] << "\nthe program wrote " << lines[i];
    ++ran;
  }
  // The skip comes last so that the examples which need no bundled folder have already been
  // checked.
  if (!bridge_model::smollm2Available())
    GTEST_SKIP() << "no model folder at " << bridge_model::smollm2Folder();
  EXPECT_EQ(ran, static_cast<int>(examples.size()));
}

}  // namespace
}  // namespace corlith
