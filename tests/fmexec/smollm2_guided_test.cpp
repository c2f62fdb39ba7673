// Guided answers of the bundled SmolLM2-135M (scripts/setup_model.sh; skipped when its folder
// has not been made) through the executor, as the framework asks for them.
//
// A token limit that leaves room must never make an answer worse: each schema is answered once
// with plenty of room, then at 3 × and 1.2 × the length of that answer, and every answer must
// be complete and satisfy its schema. Hostile schemas are answered (refused or generated) with
// bounded memory while another request goes on. With CORLITH_GUIDED_SCHEMA_OUTPUTS set, the
// answers are written there for scripts/oracle/validate_guided_schemas.py, which checks them
// with the `jsonschema` package.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <future>
#include <sstream>

#include "platform/fm/custom_model/language_model_error.h"
#include "platform/json/json.h"
#include "request_fixtures.h"
#include "tests/bridge_model/smollm2_folder.h"
#include "tests/guided/schema_checker.h"

namespace corlith::test_fmexec {
namespace {

namespace fmc = fm::custom;
namespace fs = std::filesystem;

using bridge_model::smollm2Folder;

// A macro, because GTEST_SKIP returns from the function it is written in: inside a helper it would
// leave the helper and the test would run on. Put it first, before the model is loaded.
#define REQUIRE_SMOLLM2() \
  if (!bridge_model::smollm2Available()) GTEST_SKIP() << "no model folder at " << smollm2Folder()

// Holds plain pointers and owns nothing. The suite points at literals, but the hostile test points
// schema into a std::string, which has to outlive the case.
struct SuiteCase {
  const char* name;
  const char* prompt;
  const char* schema;
};

// The hostile test takes the "city" case by its index, 8, as its plain request. New cases belong
// at the end, or that index has to change with them.
const SuiteCase kSuite[] = {
    {"nested objects", "Describe Alice, a 30 year old engineer from Oslo.",
     R"({"type":"object","properties":{"person":{"type":"object","properties":{"name":{"type":"string"},"age":{"type":"integer"},"home":{"type":"object","properties":{"city":{"type":"string"}},"required":["city"]}},"required":["name","age","home"]}},"required":["person"]})"},
    {"number then string", "Give a number and a word.",
     R"({"type":"object","properties":{"n":{"type":"integer"},"s":{"type":"string"}},"required":["n","s"]})"},
    {"enums", "Pick a colour and a size for a t-shirt.",
     R"({"type":"object","properties":{"color":{"type":"string","enum":["red","green","blue"]},"size":{"enum":["small","medium","large"]}},"required":["color","size"]})"},
    {"array with minItems", "List three fruits.",
     R"({"type":"object","properties":{"fruits":{"type":"array","items":{"type":"string"},"minItems":3}},"required":["fruits"]})"},
    {"patterns", "Give an airport code and a postal code.",
     R"({"type":"object","properties":{"airport":{"type":"string","pattern":"^[A-Z]{3}$"},"zip":{"type":"string","pattern":"^[0-9]{5}$"}},"required":["airport","zip"]})"},
    {"$defs and $ref", "Give the start and end points of a line.",
     R"({"$defs":{"point":{"type":"object","properties":{"x":{"type":"integer"},"y":{"type":"integer"}},"required":["x","y"]}},"type":"object","properties":{"start":{"$ref":"#/$defs/point"},"end":{"$ref":"#/$defs/point"}},"required":["start","end"]})"},
    {"anyOf", "Report the result of adding two and two.",
     R"({"type":"object","properties":{"result":{"anyOf":[{"type":"integer"},{"type":"string"}]},"ok":{"type":"boolean"}},"required":["result","ok"]})"},
    {"array of objects", "List two books with their years.",
     R"({"type":"array","items":{"type":"object","properties":{"title":{"type":"string"},"year":{"type":"integer"}},"required":["title","year"]},"minItems":2})"},
    {"city", "What is the capital of France?",
     R"({"type":"object","properties":{"city":{"type":"string"}},"required":["city"]})"},
};

fmc::LanguageModelExecutorGenerationRequest schemaRequest(const SuiteCase& c, int64_t maxTokens) {
  auto r = promptRequest(c.prompt, maxTokens);
  r.schema = fmc::GenerationSchema(parseJSON(c.schema));
  return r;
}

// What the tests need from one outcome. An empty error means that none was stored; incomplete
// means that the answer was marked as cut off.
struct Answer {
  std::string text;
  bool incomplete = false;
  int64_t outputTokens = 0;
  std::string error;
};

// Folds the recorded lines into one Answer. Text is joined in order, while each usage line
// replaces the count before it, so the last one stands. Without a usage line the count stays 0.
Answer answerOf(const Outcome& o) {
  Answer a;
  a.error = errorText(o);
  for (const auto& l : ofEvent(o, "response")) {
    if (action(l) == "appendText") a.text += l["text"].asString();
    if (action(l) == "updateUsage") a.outputTokens = l["output"]["totalTokenCount"].asInt();
  }
  // Looks through all lines, not just "response" events, and goes by the presence of the key; its
  // value is not read.
  for (const auto& l : o.lines)
    if (const JSONValue* m = l.find("metadata"); m && m->isObject() && m->find("incompleteOutput"))
      a.incomplete = true;
  return a;
}

// "" when the text is JSON that satisfies the schema, else what is wrong.
std::string problemOf(const std::string& text, const std::string& schemaText) {
  // Parsing comes first, so malformed text is reported as such and never reaches the schema
  // checker. The schema itself is parsed outside the try, so a broken schema throws instead of
  // being blamed on the answer.
  JSONValue value;
  try {
    value = parseJSON(text, JSONReadOptions{false, true});
  } catch (const std::exception& e) {
    return std::string("not JSON: ") + e.what();
  }
  JSONValue schema = parseJSON(schemaText);
  return test_guided::SchemaChecker(schema.asObject()).check(value);
}

// Collects the entries across all suite cases until writeOutputs puts them into one JSON array.
JSONArray& written() {
  static JSONArray all;
  return all;
}

void writeOutputs() {
  // Does nothing unless the variable is set. Opening the stream replaces an existing file, so a
  // run's answers are not appended to earlier ones.
  if (const char* path = std::getenv("CORLITH_GUIDED_SCHEMA_OUTPUTS"))
    std::ofstream(path) << writeJSON(JSONValue(written())) << "\n";
}

// The first answer of each schema measures how many tokens it takes, and the tighter limits are
// derived from that. With a length of 21 the limits are 63 and 26, since 1.2 × 21 = 25.2 is
// rounded up.
TEST(SmolLM2Guided, EverySchemaStaysValidAtThreeAndOnePointTwoTimesItsLength) {
  REQUIRE_SMOLLM2();
  MLXLanguageModel model = folderModel(smollm2Folder(), {});
  std::ostringstream table;
  for (const SuiteCase& c : kSuite) {
    SCOPED_TRACE(c.name);
    Answer roomy = answerOf(respond(model, schemaRequest(c, 256)));
    ASSERT_EQ(roomy.error, "");
    // Fatal, because the length of an answer that was cut off says nothing about the room a
    // complete one needs.
    ASSERT_FALSE(roomy.incomplete) << roomy.text;
    EXPECT_EQ(problemOf(roomy.text, c.schema), "") << roomy.text;
    const int64_t length = roomy.outputTokens;
    table << c.name << ": " << length << " tokens at 256: " << roomy.text << "\n";
    // Rounding up keeps the smaller limit from falling below 1.2 times the measured length.
    for (int64_t limit :
         {3 * length, static_cast<int64_t>(std::ceil(1.2 * static_cast<double>(length)))}) {
      Answer a = answerOf(respond(model, schemaRequest(c, limit)));
      ASSERT_EQ(a.error, "");
      // An answer marked incomplete counts as a problem by itself and is not checked against the
      // schema.
      std::string problem = a.incomplete ? "incompleteOutput" : problemOf(a.text, c.schema);
      EXPECT_EQ(problem, "") << "limit " << limit << ": " << a.text;
      table << "  limit " << limit << ": " << (problem.empty() ? "valid" : problem) << ", "
            << a.outputTokens << " tokens: " << a.text << "\n";
      // Recorded even when the expectation above failed, since EXPECT does not stop the test. The
      // roomy answer is not recorded, so a case adds two entries.
      written().push_back(JSONObject{{"name", c.name},
                                     {"limit", limit},
                                     {"schema", parseJSON(c.schema)},
                                     {"output", a.text},
                                     {"incomplete", a.incomplete}});
    }
  }
  // Reached only if no fatal assertion ended the test earlier; after one, no file is written.
  writeOutputs();
  std::cout << table.str();
  RecordProperty("answers", table.str());
}

// The weather request of the demo's real-model check: the call names the city in words.
TEST(SmolLM2Guided, TheRequiredWeatherCallNamesACity) {
  REQUIRE_SMOLLM2();
  std::ifstream in(fs::path(CORLITH_SOURCE_DIR) / "tests/fmexec/data/smollm2_weather_request.json");
  std::stringstream text;
  text << in.rdbuf();
  // The request file supplies the capabilities and reasoning settings the model is built with, as
  // well as the request, so the two stay matched.
  RequestFile file = RequestFile::parse(parseJSON(text.str()));
  MLXLanguageModel model = folderModel(smollm2Folder(), file.capabilities, file.reasoning);
  Outcome o = respond(model, file.request);
  ASSERT_EQ(errorText(o), "");
  auto calls = ofEvent(o, "toolCalls");
  // Has to be fatal, because calls[0] is read next.
  ASSERT_EQ(calls.size(), 1u);
  // The event carries the arguments as JSON text inside a string, so they need a second parse.
  JSONValue arguments = parseJSON(calls[0]["arguments"].asString());
  std::cout << "weather call: " << writeJSON(arguments) << "\n";
  ASSERT_TRUE(arguments["city"].isString());
  const std::string& city = arguments["city"].asString();
  EXPECT_FALSE(city.empty());
  // Taking the character as unsigned char matters: std::isdigit and std::isalpha are undefined for
  // negative values, which bytes of non-ASCII city names can be where char is signed.
  EXPECT_TRUE(std::none_of(city.begin(), city.end(), [](unsigned char ch) {
    return std::isdigit(ch);
  })) << city;
  EXPECT_TRUE(std::any_of(city.begin(), city.end(), [](unsigned char ch) {
    return std::isalpha(ch);
  })) << city;
  // Usage closes the stream, after the call itself.
  EXPECT_EQ(action(o.lines.back()), "updateUsage");
}

// Reads the process's resident memory from Linux's status file, which gives it in units of 1024
// bytes: "VmRSS: 2048 kB" becomes 2097152. std::stoull skips the leading blanks and stops at the
// unit. The result is 0 if the line cannot be found.
size_t residentBytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  return 0;
}

// Wraps an integer schema from the inside out, one object per level. One level gives an object
// whose required property "a" is an integer; zero levels give the bare integer schema.
std::string nestedObjects(int levels) {
  std::string text = R"({"type":"integer"})";
  for (int i = 0; i < levels; ++i)
    text = R"({"type":"object","properties":{"a":)" + text + R"(},"required":["a"]})";
  return text;
}

// A count of 2 gives {"enum":["city0","city1"]}; the comma goes before every entry but the first.
std::string enumOf(int count) {
  std::string text = R"({"enum":[)";
  for (int i = 0; i < count; ++i) text += (i ? ",\"city" : "\"city") + std::to_string(i) + "\"";
  return text + "]}";
}

// Each hostile schema is answered, by a refusal or by an answer, with memory that stays bounded;
// a plain schema request on another thread is served meanwhile. Times are recorded, not judged.
TEST(SmolLM2Guided, HostileSchemasAreAnsweredWithBoundedMemoryWhileOthersAreServed) {
  REQUIRE_SMOLLM2();
  MLXLanguageModel model = folderModel(smollm2Folder(), {});
  (void)respond(model, schemaRequest(kSuite[8], 16));  // loaded, grammar tokenizer and biases built
  struct Hostile {
    const char* name;
    std::string schema;
  } hostile[] = {
      {"minItems 1e8", R"({"type":"array","minItems":100000000,"items":{"type":"string"}})"},
      {"enum of 1e5 strings", enumOf(100000)},
      {"depth 250", nestedObjects(250)},
      {"2000 optional properties",
       [] {
         // Builds p0 to p1999 without a "required" list, which is what makes them all optional.
         std::string t = R"({"type":"object","properties":{)";
         for (int i = 0; i < 2000; ++i)
           t += (i ? ",\"p" : "\"p") + std::to_string(i) + R"(":{"type":"integer"})";
         return t + "}}";
       }()},
      // At the bounds: compiled and answered.
      {"enum of 4096 strings", enumOf(4096)},
      {"depth 31", nestedObjects(31)},
  };
  for (const auto& h : hostile) {
    SCOPED_TRACE(h.name);
    // Borrows the text of h.schema, which lives in the array for the whole test.
    SuiteCase c{h.name, "Answer in JSON.", h.schema.c_str()};
    size_t before = residentBytes();
    auto start = std::chrono::steady_clock::now();
    // The async policy forces a separate thread; the default could put the work off until get()
    // and nothing would overlap. The lambda holds model and c by reference. If this scope is left
    // early, the future's destructor waits for the thread before c is destroyed.
    auto hostileRun =
        std::async(std::launch::async, [&] { return respond(model, schemaRequest(c, 64)); });
    // Runs on the test's own thread while the hostile request is under way, and has to come before
    // get(), which blocks.
    Answer other = answerOf(respond(model, schemaRequest(kSuite[8], 32)));
    Outcome o = hostileRun.get();
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Taken after both requests have ended. The comparison avoids a subtraction that would wrap
    // round to a huge unsigned value when memory has shrunk.
    size_t grown = residentBytes() > before ? residentBytes() - before : 0;
    EXPECT_EQ(other.error, "");
    EXPECT_EQ(problemOf(other.text, kSuite[8].schema), "") << other.text;

    Answer a = answerOf(o);
    std::string outcome;
    // Only a LanguageModelError with a guide context counts as a refusal. An error of another type
    // goes to the else branch, where the empty-error assertion fails and shows its text.
    if (auto error = errorOf<fmc::LanguageModelError>(o)) {
      ASSERT_NE(error->guideContext(), nullptr) << a.error;
      outcome = "refused: " + error->debugDescription();
    } else {
      ASSERT_EQ(a.error, "");
      // Valid, or cut off at the limit and marked so (a hundred million items fit no limit).
      outcome = a.incomplete ? "incompleteOutput after " + std::to_string(a.text.size()) + " bytes"
                             : "answered";
      if (!a.incomplete) {
        EXPECT_EQ(problemOf(a.text, h.schema), "") << a.text;
      }
    }
    // The limit is 1 GiB of growth for each schema.
    EXPECT_LT(grown, size_t{1} << 30);
    std::ostringstream line;
    line << h.name << ": " << outcome << "; " << seconds << " s, resident memory +"
         << grown / (1024 * 1024) << " MiB";
    std::cout << line.str() << "\n";
    RecordProperty(h.name, line.str());
  }
}

}  // namespace
}  // namespace corlith::test_fmexec
