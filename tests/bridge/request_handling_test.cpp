// Request handling of CorlithMLX through the built program, over model folders whose greedy
// output is scripted token by token.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "platform/json/json.h"
#include "scripted_model_folder.h"
#include "support/run_program.h"

namespace corlith {
// Readable failures.
inline void PrintTo(const JSONValue& v, std::ostream* os) { *os << writeJSON(v); }
}  // namespace corlith

namespace {

namespace fs = std::filesystem;
using corlith::JSONValue;
using corlith::parseJSON;
using corlith::testing::binaryPath;
using corlith::testing::runProgram;
using corlith::testing::splitLines;

// The whole call is a single vocabulary entry, so the model emits it in one step. The slashes in
// its path let the tool call test check escaping.
const char* kCallF = "{\"name\": \"f\", \"arguments\": {\"path\": \"/tmp/x\"}}";
const char* kCallG = "{\"name\": \"g\", \"arguments\": {}}";
// The tags are well formed but the body is not JSON, which is what leads to "rejected-tool" below.
const char* kBadCall = "<tool_call>{oops}</tool_call>";

// Each entry of next maps a token to the one generated after it, so "hello" gives "Hi", "there"
// and then the end token. Two scripts never end by themselves: "calls" alternates between the two
// calls and "long" repeats "la", so only max_tokens stops them. With tools, the template puts one
// extra word, TOOLS, in front of the prompt.
corlith::testing::ScriptedModel script(bool withTemplate = true) {
  corlith::testing::ScriptedModel m;
  m.vocabulary = {"<unk>",  "</s>", "hello",  "Hi",    "there", "calls", kCallF,  kCallG,
                  "reject", "Sure", kBadCall, "TOOLS", "long",  "la",    "user:", "~pad"};
  m.next = {{"hello", "Hi"},    {"Hi", "there"},  {"there", "</s>"},  {"calls", kCallF},
            {kCallF, kCallG},   {kCallG, kCallF}, {"reject", "Sure"}, {"Sure", kBadCall},
            {kBadCall, "</s>"}, {"long", "la"},   {"la", "la"}};
  // The prompt ends with the last message's last word, which picks the script.
  if (withTemplate)
    m.chatTemplate =
        "{% if tools %}TOOLS {% endif %}{% for m in messages %}{{ m['content'] }} {% endfor %}";
  return m;
}

// The folder lives as long as the object, so the model and any log written inside it are removed
// even when an ASSERT leaves the test early.
class ScratchDir {
 public:
  explicit ScratchDir(const std::string& name) {
    path_ = fs::temp_directory_path() / (name + "_" + std::to_string(::getpid()));
    // Clears what an earlier process with the same id may have left, so the test starts from an
    // empty folder.
    fs::remove_all(path_);
    fs::create_directories(path_);
  }
  ~ScratchDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// The returned line already ends in LF, so requests can be joined with +. The extra text is raw
// JSON and must start with its own comma. The default of 16 tokens is more than the "hello" script
// needs, so that script ends with "stop".
std::string request(const fs::path& folder, const std::string& content, int context = 4096,
                    int maxTokens = 16, const std::string& extra = "") {
  // Content and folder go through the JSON writer, so quotes or backslashes in them cannot break
  // the line.
  JSONValue messages =
      JSONValue::array({JSONValue::object({{"role", "user"}, {"content", content}})});
  std::string line = "{\"snapshot\":" + corlith::writeJSON(JSONValue(folder.string())) +
                     ",\"messages\":" + corlith::writeJSON(messages) +
                     ",\"context\":" + std::to_string(context) +
                     ",\"max_tokens\":" + std::to_string(maxTokens) + extra + "}";
  return line + "\n";
}

// The raw output is kept beside the parsed lines for failure messages and for checks on escaping,
// which parsing undoes.
struct Outcome {
  std::vector<JSONValue> lines;
  std::string raw;
};

Outcome run(const std::string& input, const std::string& logFile = "") {
  std::vector<std::string> env;
  // Without a log file the variable is not passed at all, rather than passed empty.
  if (!logFile.empty()) env.push_back("CORLITH_LOG=" + logFile);
  auto r = runProgram(binaryPath("CorlithMLX"), {"--stdio"}, input, env);
  // These hold for failing requests too: an error is reported as a line on standard output, not by
  // exit status or standard error.
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_EQ(r.err, "");
  Outcome o;
  o.raw = r.out;
  for (const auto& l : splitLines(r.out)) o.lines.push_back(parseJSON(l));
  return o;
}

std::string event(const JSONValue& line) { return line["event"].asString(); }

TEST(RequestHandling, StreamsTextAndEndsWithDone) {
  ScratchDir dir("corlith_bridge_text");
  writeScriptedModelFolder(dir.path(), script());
  auto o = run(request(dir.path(), "hello"));
  ASSERT_EQ(o.lines.size(), 4u) << o.raw;
  EXPECT_EQ(event(o.lines[0]), "metadata");
  EXPECT_EQ(o.lines[0]["prompt_tokens"], JSONValue(1));
  EXPECT_EQ(o.lines[1], parseJSON(R"({"event":"text","text":"Hi"})"));
  // The space travels with the second word, so joining the text events gives "Hi there" without
  // adding separators.
  EXPECT_EQ(o.lines[2], parseJSON(R"({"event":"text","text":" there"})"));
  // Two completion tokens are "Hi" and "there"; the end token that stops the run is not counted.
  EXPECT_EQ(
      o.lines[3],
      parseJSON(
          R"({"event":"done","finish_reason":"stop","calls":[],"prompt_tokens":1,"completion_tokens":2})"));
}

TEST(RequestHandling, OutcomesAreLoggedWithTheirTimings) {
  ScratchDir dir("corlith_bridge_outcome_log");
  writeScriptedModelFolder(dir.path(), script());
  std::string log = (dir.path() / "bridge.log").string();
  // In the second request both numbers are in range on their own, but 1 prompt token plus 512
  // makes 513, over the context of 512.
  auto o = run(request(dir.path(), "hello") + request(dir.path(), "hello", 512, 512), log);
  // Four lines answer the first request and a single error line answers the second.
  ASSERT_EQ(o.lines.size(), 5u) << o.raw;
  std::ifstream f(log);
  std::vector<std::string> lines;
  for (std::string l; std::getline(f, l);)
    if (l.find("corlith.bridge/request:") != std::string::npos) lines.push_back(l);
  ASSERT_EQ(lines.size(), 2u);
  // The first request loads the model; the second reuses it and fails the budget check.
  for (const char* part : {"request done, finish stop, 1 prompt tokens, 2 completion tokens",
                           "; load ", ", prompt ", ", prefill ", ", decode ", " a token), total "})
    EXPECT_NE(lines[0].find(part), std::string::npos) << part << " in " << lines[0];
  // The prompt time is present even on this failure, since the budget check needs the prompt's
  // token count.
  EXPECT_NE(lines[1].find("request failed: context-full; prompt "), std::string::npos) << lines[1];
  EXPECT_EQ(lines[1].find("load "), std::string::npos) << lines[1];
}

TEST(RequestHandling, LengthAndBudget) {
  ScratchDir dir("corlith_bridge_budget");
  writeScriptedModelFolder(dir.path(), script());
  // "user: long" is two prompt tokens: 2 + 510 = 512 fits, 2 + 511 does not.
  std::string input = request(dir.path(), "user: long", 512, 510) +
                      request(dir.path(), "user: long", 512, 511) +
                      request(dir.path(), "long", 4096, 3);
  auto o = run(input);
  std::vector<std::string> kinds;
  for (const auto& l : o.lines) kinds.push_back(event(l));
  // First request: metadata, 510 text lines, done(length). Second: context-full alone.
  ASSERT_GE(o.lines.size(), 512u);
  EXPECT_EQ(kinds[0], "metadata");
  // Index 0 is the metadata and 1 to 510 are text, so 511 is the first request's last line, 512
  // the refusal and 513 the start of the third.
  EXPECT_EQ(o.lines[511]["finish_reason"], JSONValue("length"));
  EXPECT_EQ(o.lines[511]["completion_tokens"], JSONValue(510));
  EXPECT_EQ(o.lines[512],
            parseJSON(R"({"event":"error","code":"context-full","message":"context-full"})"));
  EXPECT_EQ(kinds[513], "metadata");
  // The "long" script never reaches the end token, so the limit of 3 ends it.
  EXPECT_EQ(o.lines.back()["finish_reason"], JSONValue("length"));
  EXPECT_EQ(o.lines.back()["completion_tokens"], JSONValue(3));
}

TEST(RequestHandling, TwoToolCallsWithLengthGiveToolCalls) {
  ScratchDir dir("corlith_bridge_calls");
  writeScriptedModelFolder(dir.path(), script());
  std::string tools =
      R"(,"tools":[{"type":"function","function":{"name":"f","parameters":{"type":"object"}}},{"type":"function","function":{"name":"g","parameters":{"type":"object"}}}])";
  // Two tokens are exactly the two calls, and the script would go on with a third. The run
  // therefore stops at the limit, yet the finish reason must be "tool_calls" and not "length".
  auto o = run(request(dir.path(), "calls", 4096, 2, tools));
  ASSERT_FALSE(o.lines.empty()) << o.raw;
  const JSONValue& done = o.lines.back();
  ASSERT_EQ(event(done), "done") << o.raw;
  EXPECT_EQ(done["finish_reason"], JSONValue("tool_calls"));
  ASSERT_EQ(done["calls"].size(), 2u);
  std::set<std::string> ids;
  for (const auto& call : done["calls"].asArray()) {
    const std::string& id = call["id"].asString();
    // 36 characters is the length of a hyphenated UUID in text form; the loop below also requires
    // upper-case hex digits.
    ASSERT_EQ(id.size(), 36u);
    for (char c : id)
      EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || c == '-') << id;
    ids.insert(id);
    EXPECT_EQ(call["type"], JSONValue("function"));
  }
  // The set drops duplicates, so a size of 2 proves that the ids differ.
  EXPECT_EQ(ids.size(), 2u);
  EXPECT_EQ(done["calls"][0]["function"]["name"], JSONValue("f"));
  // Arguments are JSON text in the runtime's default form, which writes "/" as "\/".
  EXPECT_EQ(done["calls"][0]["function"]["arguments"], JSONValue("{\"path\":\"\\/tmp\\/x\"}"));
  EXPECT_EQ(done["calls"][1]["function"]["name"], JSONValue("g"));
  // The arguments text is written with "\/" inside the line itself.
  EXPECT_NE(o.raw.find("\\\\\\/tmp\\\\\\/x"), std::string::npos) << o.raw;
  EXPECT_EQ(done["completion_tokens"], JSONValue(2));
}

TEST(RequestHandling, RejectedCallEndsWithRejectedToolAndNoDone) {
  ScratchDir dir("corlith_bridge_reject");
  writeScriptedModelFolder(dir.path(), script());
  // The second request shows that a refusal leaves the process able to serve.
  auto o = run(request(dir.path(), "reject") + request(dir.path(), "hello"));
  std::vector<std::string> kinds;
  for (const auto& l : o.lines) kinds.push_back(event(l));
  ASSERT_GE(kinds.size(), 4u) << o.raw;
  EXPECT_EQ(kinds[0], "metadata");
  EXPECT_EQ(o.lines[1], parseJSON(R"({"event":"text","text":"Sure"})"));
  // The number of text lines before the refusal is left open, so any further ones are skipped. The
  // metadata expected straight after the error proves that no "done" follows it.
  size_t err = 2;
  while (err < kinds.size() && kinds[err] == "text") ++err;
  ASSERT_LT(err, kinds.size());
  EXPECT_EQ(o.lines[err],
            parseJSON(R"({"event":"error","code":"rejected-tool","message":"rejected-tool"})"));
  // The model stays loaded and the next request is served.
  EXPECT_EQ(event(o.lines[err + 1]), "metadata");
  EXPECT_EQ(o.lines.back()["finish_reason"], JSONValue("stop"));
}

// How each request used the caches the one before left, from the log.
std::vector<std::string> reuseDecisions(const std::string& logFile) {
  // Returns the decisions in log order, so index i belongs to the i-th request that logged one.
  std::ifstream f(logFile);
  std::vector<std::string> decisions;
  for (std::string line; std::getline(f, line);) {
    size_t at = line.find("from the held caches (");
    if (at == std::string::npos) continue;
    // Moves past the marker to the text in the brackets: a line holding "from the held caches
    // (noReuse)" yields "noReuse". If the closing bracket were absent, substr would take the rest
    // of the line.
    at += std::string("from the held caches (").size();
    decisions.push_back(line.substr(at, line.find(')', at) - at));
  }
  return decisions;
}

TEST(RequestHandling, OnlyAFinishedGenerationLeavesCachesForTheNext) {
  ScratchDir dir("corlith_bridge_kept");
  writeScriptedModelFolder(dir.path(), script());
  std::string log = (dir.path() / "bridge.log").string();
  // The second request leaves "reject hello" followed by its answer "Hi there". The third prompt
  // starts with those same four words and adds "hello", so it extends the kept state, and its last
  // word picks the same script again.
  auto o =
      run(request(dir.path(), "reject") +                           // refused mid-way: nothing kept
              request(dir.path(), "reject hello") +                 // so this one starts afresh
              request(dir.path(), "reject hello Hi there hello") +  // extends what that one left
              request(dir.path(), "reject hello Hi there hello"),   // the same again
          log);
  std::vector<std::string> texts;
  std::string text;
  for (const auto& l : o.lines) {
    if (event(l) == "text") text += l["text"].asString();
    // A request ends with either event, so the text gathered so far is stored and the buffer
    // emptied for the next one. The refused request gets an entry too, which keeps the indexes
    // aligned.
    if (event(l) == "done" || event(l) == "error") texts.push_back(std::exchange(text, ""));
  }
  ASSERT_EQ(texts.size(), 4u) << o.raw;
  EXPECT_EQ(texts[1], "Hi there");
  EXPECT_EQ(texts[2], "Hi there");
  EXPECT_EQ(texts[3], "Hi there");
  auto decisions = reuseDecisions(log);
  ASSERT_EQ(decisions.size(), 4u);
  EXPECT_EQ(decisions[0], "noReuse");
  // Both prompts begin with "reject", so caches kept from the refused request would have had a
  // prefix to share.
  EXPECT_EQ(decisions[1], "noReuse");
  // Any kind of reuse is accepted here; the exact decision is not fixed.
  EXPECT_NE(decisions[2], "noReuse");
  // The fourth prompt repeats the third, whose run went on into its answer, so the kept state has
  // to be cut back to the common part.
  EXPECT_EQ(decisions[3], "rewindToCommonPrefix");
}

TEST(RequestHandling, AnotherFolderDropsTheKeptCachesWithTheModel) {
  ScratchDir dir("corlith_bridge_kept_a");
  ScratchDir other("corlith_bridge_kept_b");
  writeScriptedModelFolder(dir.path(), script());
  writeScriptedModelFolder(other.path(), script());
  std::string log = (dir.path() / "bridge.log").string();
  // The second prompt extends what the first left; only its folder differs.
  auto o = run(request(dir.path(), "reject hello") +
                   request(other.path(), "reject hello Hi there hello") +
                   request(other.path(), "reject hello Hi there hello w"),
               log);
  auto decisions = reuseDecisions(log);
  ASSERT_EQ(decisions.size(), 3u) << o.raw;
  EXPECT_EQ(decisions[0], "noReuse");
  // The same step from one prompt to the next is reused in the test above, where the folder does
  // not change.
  EXPECT_EQ(decisions[1], "noReuse");
  EXPECT_NE(decisions[2], "noReuse");  // the same folder again keeps them
}

TEST(RequestHandling, ToolsAbsentEmptyOrNotAnArrayRenderNoTools) {
  ScratchDir dir("corlith_bridge_tools");
  writeScriptedModelFolder(dir.path(), script());
  std::string input = request(dir.path(), "hello") +
                      request(dir.path(), "hello", 4096, 16, R"(,"tools":[])") +
                      request(dir.path(), "hello", 4096, 16, R"(,"tools":"x")") +
                      request(dir.path(), "hello", 4096, 16,
                              R"(,"tools":[{"type":"function","function":{"name":"f"}}])");
  auto o = run(input);
  std::vector<int64_t> promptTokens;
  for (const auto& l : o.lines)
    if (event(l) == "metadata") promptTokens.push_back(l["prompt_tokens"].asInt());
  // "hello" alone is one token; only the last request, with a real tool, renders "TOOLS hello" and
  // counts two.
  EXPECT_EQ(promptTokens, (std::vector<int64_t>{1, 1, 1, 2}));
}

TEST(RequestHandling, ModelReuseAndReloadAfterAFailedLoad) {
  ScratchDir dir("corlith_bridge_reuse");
  ScratchDir other("corlith_bridge_reuse_other");
  writeScriptedModelFolder(dir.path(), script());
  writeScriptedModelFolder(other.path(), script());
  std::string log = (dir.path() / "bridge.log").string();
  // A trailing slash must not make the same folder look like another one, which would cost a
  // second load.
  std::string input = request(dir.path(), "hello") +
                      request(fs::path(dir.path().string() + "/"), "hello") +  // same folder
                      request(other.path(), "hello") +                         // replaces it
                      request(fs::path("/nonexistent/corlith"), "hello") +     // fails, none kept
                      request(other.path(), "hello");                          // loads again
  auto o = run(input, log);
  int done = 0, failed = 0;
  for (const auto& l : o.lines) {
    if (event(l) == "done") ++done;
    if (event(l) == "error") {
      ++failed;
      EXPECT_EQ(l["code"], JSONValue("generation-failed"));
    }
  }
  // Four requests succeed, including the one after the failure, so a failed load does not block
  // later ones.
  EXPECT_EQ(done, 4);
  EXPECT_EQ(failed, 1);
  std::ifstream f(log);
  std::stringstream ss;
  ss << f.rdbuf();
  std::string text = ss.str();
  size_t loads = 0;
  // Counts every occurrence in the log, restarting one character after each match so that none is
  // found twice.
  for (size_t p = text.find("loading model folder"); p != std::string::npos;
       p = text.find("loading model folder", p + 1))
    ++loads;
  // The failed attempt is counted as well, since the message is logged for it too. A fifth load
  // would mean the trailing slash was taken for a new folder; only three would mean the old model
  // survived the failed load.
  EXPECT_EQ(loads, 4u) << text;  // dir once, other, the missing folder, other again
}

TEST(RequestHandling, NoChatTemplateFallsBackAndStdoutStaysJSON) {
  ScratchDir dir("corlith_bridge_notemplate");
  // Passing false leaves the chat template unset in the folder.
  writeScriptedModelFolder(dir.path(), script(false));
  auto o = run(request(dir.path(), "hello"));
  ASSERT_FALSE(o.lines.empty());
  // Each line must be a JSON object, so a warning about the absent template printed to standard
  // output would fail here. Token counts are not checked, as they depend on how the fallback
  // builds the prompt.
  for (const auto& l : o.lines) EXPECT_TRUE(l.isObject());
  EXPECT_EQ(event(o.lines.front()), "metadata");
  EXPECT_EQ(event(o.lines.back()), "done");
}

}  // namespace
