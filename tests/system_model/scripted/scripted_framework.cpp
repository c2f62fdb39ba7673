/*
 * Plays a JSON script as a system-model framework and writes the calls made on it to a record
 * file. The framework object owns one shared state, which its model and the sessions made from it
 * also hold, so the turns of a script are used up in call order across all sessions. A streamed
 * generation takes its turn on the caller's thread, then a detached thread feeds the stream; a
 * schema-guided one is answered directly on the caller's thread. Operations newer than the
 * scripted system version leave a violation in the record, which the test runner turns into a
 * failure.
 */
#include "scripted/scripted_framework.h"

#include <atomic>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/fm/fm_errors.h"
#include "platform/json/json.h"

namespace corlith::testing {

namespace {

// Appends one JSON object per line with sorted keys. Sessions and tool calls may run on several
// threads, so the mutex keeps lines whole.
class Recorder {
 public:
  explicit Recorder(std::string path) : path_(std::move(path)) {}
  void record(const JSONObject& line) {
    // A script without a "record" path runs with no record at all.
    if (path_.empty()) return;
    std::lock_guard lock(mutex_);
    // Opened anew for each line and declared after the lock, so the file is closed, and the line
    // flushed, before the mutex is released. Detached threads may still be running when the
    // process ends, and lines already recorded are not lost with them.
    std::ofstream out(path_, std::ios::app);
    JSONWriteOptions o;
    o.sortKeys = true;
    out << writeJSON(JSONValue(line), o) << "\n";
  }

 private:
  std::mutex mutex_;
  std::string path_;
};

// State common to the framework, its model and its sessions. The mutex guards the two cursors and
// the session count; the recorder has its own. The script and version are read without a lock,
// which holds as long as neither changes once the framework has been built.
struct Shared {
  Shared(JSONValue s, std::string recordPath)
      : script(std::move(s)), recorder(std::move(recordPath)) {}
  JSONValue script;
  Recorder recorder;
  fm::OperatingSystemVersion version;
  std::mutex mutex;
  size_t nextTurn = 0;
  size_t nextAvailability = 0;
  int sessions = 0;

  // Operations that exist only from a later version are recorded as violations when reached.
  void requireVersion(int major, int minor, const char* operation) {
    // Only leaves a record: the operation goes on and returns its scripted value.
    if (!version.isAtLeast(major, minor))
      recorder.record({{"call", "versionViolation"}, {"operation", operation}});
  }

  // Gives the turn by value to streamResponse and respond alike. With two turns scripted, the
  // third generation gets the fallback, which carries both "snapshots" and "content" so that it
  // serves either kind of call.
  JSONValue takeTurn() {
    std::lock_guard lock(mutex);
    const JSONValue& turns = script["turns"];
    if (turns.isArray() && nextTurn < turns.size()) return turns[nextTurn++];
    return JSONValue::object({{"snapshots", JSONValue::array({"OK"})}, {"content", "OK"}});
  }
};

// Returns the exception instead of throwing it, because produce must pass it to the stream from
// its own thread while respond rethrows it. A missing type gives a plain runtime_error and a
// missing case becomes "unknown": {"case":"x"} yields "scripted failure x".
std::exception_ptr scriptedError(const JSONValue& error) {
  std::string type = error["type"].isString() ? error["type"].asString() : "other";
  std::string c = error["case"].isString() ? error["case"].asString() : "unknown";
  if (type == "GenerationError") return std::make_exception_ptr(fm::GenerationError::make(c));
  if (type == "LanguageModelError") return std::make_exception_ptr(fm::LanguageModelError::make(c));
  if (type == "SystemLanguageModelError")
    return std::make_exception_ptr(fm::SystemLanguageModelError::make(c));
  if (type == "SessionError") return std::make_exception_ptr(fm::SessionError::make(c));
  return std::make_exception_ptr(std::runtime_error("scripted failure " + c));
}

// Must be owned by a shared_ptr, as makeSession arranges, since streamResponse calls
// shared_from_this.
class ScriptedSession final : public fm::LanguageModelSession,
                              public std::enable_shared_from_this<ScriptedSession> {
 public:
  ScriptedSession(std::shared_ptr<Shared> shared, int number,
                  std::vector<std::shared_ptr<fm::Tool>> tools, fm::Transcript transcript)
      : shared_(std::move(shared)),
        number_(number),
        tools_(std::move(tools)),
        transcript_(std::move(transcript)) {}

  // Returns a copy taken under the lock, because produce appends entries from another thread.
  fm::Transcript transcript() const override {
    std::lock_guard lock(mutex_);
    return transcript_;
  }

  void prewarm(std::optional<fm::Prompt> prefix) override {
    shared_->recorder.record(
        {{"call", "prewarm"}, {"session", number_}, {"prefix", prefix.has_value()}});
  }

  // The call is recorded and the turn taken before the thread starts, so both follow the order of
  // calls and not thread scheduling.
  fm::ResponseStream streamResponse(const fm::Prompt& prompt,
                                    const fm::GenerationOptions& options) override {
    shared_->recorder.record({{"call", "streamResponse"},
                              {"session", number_},
                              {"prompt", prompt.text},
                              {"options", fm::Transcript::describe(options)}});
    checkOptions(options);
    auto [stream, continuation] = fm::ResponseStream::make();
    JSONValue turn = shared_->takeTurn();
    // Keeps the session alive until the detached thread is done, even if the caller drops it
    // first. The prompt and options are captured by value for the same reason: the references may
    // end with this call.
    auto self = shared_from_this();
    std::thread([self, turn, prompt, options, continuation = continuation] {
      self->produce(turn, prompt, options, continuation);
    }).detach();
    // The name is a structured binding, not a local variable, so a plain return would not move it.
    return std::move(stream);
  }

  // Uses only "error", "content" and "tokens" of the turn, and leaves the session's transcript as
  // it was. An error wins over content.
  fm::GeneratedResponse respond(const fm::Prompt& prompt, const fm::GenerationSchema& schema,
                                bool includeSchemaInPrompt,
                                const fm::GenerationOptions& options) override {
    shared_->recorder.record({{"call", "respond"},
                              {"session", number_},
                              {"prompt", prompt.text},
                              {"schema", schema.describe()},
                              {"includeSchemaInPrompt", includeSchemaInPrompt},
                              {"options", fm::Transcript::describe(options)}});
    checkOptions(options);
    JSONValue turn = shared_->takeTurn();
    if (const JSONValue* e = turn.find("error")) std::rethrow_exception(scriptedError(*e));
    fm::GeneratedResponse response;
    response.content = fm::GeneratedContent(turn["content"]);
    if (const JSONValue* t = turn.find("tokens"); t && t->isInt())
      response.usage = fm::ResponseUsage{t->asInt()};
    return response;
  }

 private:
  // Only options built through the samplingMode initializer need 27.0; with "26.4" scripted they
  // leave a violation and the generation still runs.
  void checkOptions(const fm::GenerationOptions& options) {
    if (options.initializer == fm::GenerationOptions::Initializer::samplingMode)
      shared_->requireVersion(27, 0, "GenerationOptions(samplingMode:)");
  }

  // Plays one turn in a fixed order: snapshots, tool calls, error, transcript, finish. A turn can
  // therefore stream text and then fail. Only a turn that gets to the end adds its prompt and
  // reply to the transcript.
  void produce(const JSONValue& turn, const fm::Prompt& prompt,
               const fm::GenerationOptions& options, const fm::ResponseStream::Continuation& out) {
    std::string last;
    if (const JSONValue* snaps = turn.find("snapshots"); snaps && snaps->isArray()) {
      for (const auto& s : snaps->asArray()) {
        fm::ResponseSnapshot snap;
        if (s.isString()) {
          snap.content = s.asString();
        } else {
          snap.content = s["content"].isString() ? s["content"].asString() : "";
          if (s["tokens"].isInt()) snap.usage = fm::ResponseUsage{s["tokens"].asInt()};
        }
        // Copied before the snapshot is moved away. The last snapshot alone becomes the reply in
        // the transcript: "Hel" then "Hello" stores "Hello".
        last = snap.content;
        // A false result ends the turn at once, with no tool calls, no transcript entries and no
        // finish.
        if (!out.yield(std::move(snap))) return;
      }
    }
    if (const JSONValue* calls = turn.find("tool_calls"); calls && calls->isArray()) {
      std::vector<std::thread> threads;
      std::atomic<bool> failed{false};
      std::mutex nameMutex;
      std::string failedTool;
      for (const auto& c : calls->asArray()) {
        // The other locals are captured by reference, which holds because every thread is joined
        // before they go out of scope. A call whose name matches no tool does nothing and does not
        // count as a failure.
        threads.emplace_back([&, c] {
          std::string name = c["name"].isString() ? c["name"].asString() : "";
          for (const auto& tool : tools_) {
            if (tool->name() != name) continue;
            try {
              tool->call(fm::GeneratedContent(c["arguments"]), StopToken());
            } catch (...) {
              // An exception leaving a thread function would terminate the process, so it is
              // turned into a flag and a name. If several tools throw, the last one to write gives
              // the name.
              failed = true;
              std::lock_guard lock(nameMutex);
              failedTool = name;
            }
            return;
          }
        });
      }
      // After the joins no thread writes any more, so the failed name can be read without its
      // mutex.
      for (auto& t : threads) t.join();
      if (failed) {
        out.finish(std::make_exception_ptr(fm::ToolCallError::make(failedTool, "tool threw")));
        return;
      }
    }
    if (const JSONValue* e = turn.find("error")) {
      out.finish(scriptedError(*e));
      return;
    }
    {
      // Appended before finish, so a caller that reads the transcript once the stream has ended
      // finds this turn in it. The block releases the lock before finish runs.
      std::lock_guard lock(mutex_);
      transcript_.entries.emplace_back(
          fm::Transcript::Prompt{"p", {{"s", prompt.text}}, options, std::nullopt});
      transcript_.entries.emplace_back(fm::Transcript::Response{"r", {}, {{"s", last}}});
    }
    out.finish();
  }

  std::shared_ptr<Shared> shared_;
  int number_;
  std::vector<std::shared_ptr<fm::Tool>> tools_;
  mutable std::mutex mutex_;
  fm::Transcript transcript_;
};

class ScriptedModel final : public fm::SystemLanguageModel {
 public:
  explicit ScriptedModel(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

  // A string answers every check alike, and an array gives one entry per check. Anything else, an
  // empty array included, means available.
  fm::Availability availability() const override {
    const JSONValue& a = shared_->script["availability"];
    std::string state = "available";
    if (a.isString()) {
      state = a.asString();
    } else if (a.isArray() && a.size() > 0) {
      std::lock_guard lock(shared_->mutex);
      // The cursor runs on past the end and is clamped here: with two entries the third check has
      // cursor 2 and reads index 1. The size test above keeps the subtraction from wrapping.
      size_t i = std::min(shared_->nextAvailability, a.size() - 1);
      ++shared_->nextAvailability;
      if (a[i].isString()) state = a[i].asString();
    }
    return state == "available" ? fm::Availability::available()
                                : fm::Availability::unavailable(state);
  }
  bool supportsLocale(const std::string&) const override {
    const JSONValue& v = shared_->script["locale_supported"];
    return v.isBool() ? v.asBool() : true;
  }
  int64_t contextSize() const override {
    shared_->requireVersion(26, 4, "contextSize");
    const JSONValue& v = shared_->script["context_size"];
    return v.isInt() ? v.asInt() : 4096;
  }
  // The count comes from the script whatever the entries are; the entries themselves go to the
  // record, where a test can inspect them.
  int64_t tokenCount(const std::vector<fm::Transcript::Entry>& entries) override {
    shared_->requireVersion(26, 4, "tokenCount");
    JSONArray described;
    for (const auto& e : entries) described.push_back(fm::Transcript::describe(e));
    shared_->recorder.record(
        {{"call", "tokenCount"}, {"entries", JSONValue(std::move(described))}});
    const JSONValue& v = shared_->script["token_count"]["entries"];
    return v.isInt() ? v.asInt() : 10;
  }
  int64_t tokenCount(const fm::GenerationSchema& schema) override {
    shared_->requireVersion(26, 4, "tokenCount(schema)");
    shared_->recorder.record({{"call", "tokenCountSchema"}, {"schema", schema.describe()}});
    const JSONValue& v = shared_->script["token_count"]["schema"];
    return v.isInt() ? v.asInt() : 0;
  }
  std::shared_ptr<fm::LanguageModelSession> makeSession(
      std::vector<std::shared_ptr<fm::Tool>> tools, fm::Transcript transcript) override {
    int number;
    {
      // Numbers start at 1 and tie later records to their session.
      std::lock_guard lock(shared_->mutex);
      number = ++shared_->sessions;
    }
    // The record is written before the tools and transcript are moved into the session.
    JSONArray names;
    for (const auto& t : tools) names.push_back(t->name());
    shared_->recorder.record({{"call", "makeSession"},
                              {"session", number},
                              {"tools", JSONValue(std::move(names))},
                              {"transcript", transcript.describe()}});
    return std::make_shared<ScriptedSession>(shared_, number, std::move(tools),
                                             std::move(transcript));
  }

 private:
  std::shared_ptr<Shared> shared_;
};

class ScriptedFramework final : public fm::Framework {
 public:
  explicit ScriptedFramework(std::shared_ptr<Shared> shared)
      : shared_(shared), model_(std::make_shared<ScriptedModel>(shared)) {
    // A version that is missing, not a string or not parsable becomes 26.4, which is new enough
    // for the token and context calls.
    const JSONValue& v = shared_->script["os_version"];
    if (!v.isString() || !fm::OperatingSystemVersion::parse(v.asString(), version_))
      version_ = {26, 4, 0};
    // The model and sessions hold only the shared state, so the version is copied there for their
    // checks.
    shared_->version = version_;
  }
  fm::OperatingSystemVersion operatingSystemVersion() const override { return version_; }
  std::string operatingSystemVersionString() const override {
    const JSONValue& v = shared_->script["os_version_string"];
    return v.isString() ? v.asString() : "Version " + version_.description();
  }
  std::string currentLocale() const override { return "en_US"; }
  std::shared_ptr<fm::SystemLanguageModel> defaultSystemModel() override {
    // The framework exists only from 26.0 on.
    shared_->requireVersion(26, 0, "SystemLanguageModel.default");
    // Below 26 the caller gets null, besides the violation recorded above.
    return version_.isAtLeast(26) ? model_ : nullptr;
  }

 private:
  std::shared_ptr<Shared> shared_;
  fm::OperatingSystemVersion version_;
  std::shared_ptr<ScriptedModel> model_;
};

}  // namespace

// Copies the script into the shared state, so the caller's value need not outlive the call.
std::shared_ptr<fm::Framework> makeScriptedFramework(const JSONValue& script) {
  auto shared = std::make_shared<Shared>(
      script, script["record"].isString() ? script["record"].asString() : "");
  return std::make_shared<ScriptedFramework>(shared);
}

}  // namespace corlith::testing
