// Small stand-ins for the collaborators of contexts, containers and factories.
#pragma once

#include <mlx/mlx.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "runtime/loading/downloader.h"
#include "runtime/loading/language_model.h"
#include "runtime/loading/lm_input.h"
#include "runtime/loading/model_context.h"
#include "runtime/loading/registries/model_factory_registry.h"
#include "runtime/loading/tokenizer.h"
#include "runtime/loading/user_input_processor.h"

namespace corlith::testing {

namespace mx = mlx::core;

// Characters as token ids, "<s>" as the special token 1; the chat template joins
// "role: content" lines.
class FakeTokenizer : public Tokenizer {
 public:
  explicit FakeTokenizer(bool hasChatTemplate = true) : hasChatTemplate_(hasChatTemplate) {}
  // Works byte by byte, so a multi-byte UTF-8 character becomes several ids. "<s>a" gives {1, 97};
  // with addSpecialTokens a further 1 goes in front even when the text already starts with the
  // marker.
  std::vector<int> encode(const std::string& text, bool addSpecialTokens) const override {
    std::vector<int> out;
    if (addSpecialTokens) out.push_back(1);
    for (size_t i = 0; i < text.size(); ++i) {
      if (text.compare(i, 3, "<s>") == 0) {
        out.push_back(1);
        // Together with the loop's ++i this moves past all three characters of the marker.
        i += 2;
      } else {
        // Going through unsigned char keeps the ids of bytes above 127 positive where plain char
        // is signed.
        out.push_back(static_cast<unsigned char>(text[i]));
      }
    }
    return out;
  }
  // Turns ids back into bytes. Id 1 is tested first because it stands for the marker: {1, 'o',
  // 'k'} gives "<s>ok", or "ok" when special tokens are skipped.
  std::string decode(const std::vector<int>& ids, bool skipSpecialTokens) const override {
    std::string out;
    for (int id : ids) {
      if (id == 1) {
        if (!skipSpecialTokens) out += "<s>";
      } else {
        out += static_cast<char>(id);
      }
    }
    return out;
  }
  std::optional<int> convertTokenToId(const std::string& token) const override {
    if (token == "<s>") return 1;
    return std::nullopt;
  }
  // Has an answer for every id: anything but 1 is narrowed to a single char.
  std::optional<std::string> convertIdToToken(int id) const override {
    if (id == 1) return "<s>";
    return std::string(1, static_cast<char>(id));
  }
  std::optional<std::string> bosToken() const override { return "<s>"; }
  std::optional<std::string> eosToken() const override { return std::nullopt; }
  std::optional<std::string> unknownToken() const override { return std::nullopt; }
  std::vector<int> applyChatTemplate(const std::vector<TemplateMessage>& messages,
                                     const std::optional<std::vector<ToolSpec>>&,
                                     const std::optional<JSONObject>&) const override {
    // Checked before the messages are looked at, so even an empty list fails without a template.
    if (!hasChatTemplate_) throw TokenizerError::missingChatTemplate();
    std::string text;
    for (const auto& m : messages) {
      const JSONValue* role = m.find("role");
      const JSONValue* content = m.find("content");
      // A role that is missing or not a string shows as "?", and such a content as empty text, so
      // odd messages still give a line instead of an error.
      text += (role && role->isString() ? role->asString() : "?") + ": " +
              (content && content->isString() ? content->asString() : "") + "\n";
    }
    // Encoded without the leading 1, so decoding the result gives back exactly the rendered text.
    return encode(text, false);
  }

 private:
  // Read by applyChatTemplate alone; the other methods work the same either way.
  bool hasChatTemplate_;
};

// An empty child, there so that a mode change on the parent has something below it to reach.
struct FakeLayer : nn::Module {};

// A module tree of two levels; its forward pass echoes the tokens.
struct FakeModel : LanguageModel {
  std::shared_ptr<FakeLayer> layer;
  // Registering puts the child into the module tree, which is how train() on the model gets to it;
  // tests look at the same child through `layer`.
  FakeModel() { registerModule("layer", layer, std::make_shared<FakeLayer>()); }
  using LanguageModel::callAsFunction;
  PrepareResult prepare(const LMInput& input, const KVCacheList&,
                        const std::optional<LMOutput::State>&, const PrefillParameters&) override {
    // Hands the whole prompt back as tokens: no forward pass is run and the caches are left alone.
    return PrepareResult::tokens(input.text);
  }
  mx::array callAsFunction(const mx::array& inputs, const KVCacheList&) override { return inputs; }
};

// Records what it was asked; gives the tokens 1, 2, 3.
class RecordingProcessor : public UserInputProcessor {
 public:
  // The input is recorded before the hook runs, so a test that waits inside the hook can already
  // find it in received().
  LMInput prepare(const UserInput& input) const override {
    {
      std::lock_guard guard(mutex_);
      received_.push_back(input);
    }
    // Called after the mutex is released. A hook may therefore block for long while another thread
    // calls received().
    if (hook) hook();
    return LMInput(mx::array({1, 2, 3}));
  }
  // Returns a copy taken under the lock, so the caller can read it while prepare runs elsewhere.
  std::vector<UserInput> received() const {
    std::lock_guard guard(mutex_);
    return received_;
  }
  // prepare reads this without taking the mutex, so set it before other threads use the processor.
  // Empty means no hook.
  std::function<void()> hook;

 private:
  mutable std::mutex mutex_;
  // Mutable, like the mutex, because prepare is const and still has to record.
  mutable std::vector<UserInput> received_;
};

// Default arguments are evaluated anew on each call, so two contexts made with the defaults share
// no model, processor or tokenizer.
inline ModelContext makeContext(
    ModelConfiguration configuration = ModelConfiguration::directory("/models/org/model"),
    std::shared_ptr<LanguageModel> model = std::make_shared<FakeModel>(),
    std::shared_ptr<const UserInputProcessor> processor = std::make_shared<RecordingProcessor>(),
    std::shared_ptr<const Tokenizer> tokenizer = std::make_shared<FakeTokenizer>()) {
  return ModelContext(std::move(configuration), std::move(model), std::move(processor),
                      std::move(tokenizer));
}

// Gives "/hub/<id>" for every request and records it; reports one progress step per request.
class FakeDownloader : public Downloader {
 public:
  struct Request {
    std::string id;
    std::optional<std::string> revision;
    std::vector<std::string> matching;
    bool useLatest;
  };
  std::filesystem::path download(const std::string& id, const std::optional<std::string>& revision,
                                 const std::vector<std::string>& matching, bool useLatest,
                                 const ProgressHandler& progressHandler) override {
    // Recorded before the failure check, so a request that fails is counted too.
    requests.push_back({id, revision, matching, useLatest});
    if (failure) std::rethrow_exception(failure);
    if (progressHandler) progressHandler(DownloadProgress{1, 1});
    // Nothing is created on disk; "org/m" simply gives "/hub/org/m".
    return std::filesystem::path("/hub") / id;
  }
  // In call order and without a lock, so downloads must not overlap.
  std::vector<Request> requests;
  // Null means success. Once set, it is rethrown by every download until it is cleared.
  std::exception_ptr failure;
};

class FakeTokenizerLoader : public TokenizerLoader {
 public:
  // The directory is noted but not opened, so tests can pass paths that don't exist.
  std::shared_ptr<const Tokenizer> load(const std::filesystem::path& directory) const override {
    directories.push_back(directory);
    return std::make_shared<FakeTokenizer>();
  }
  mutable std::vector<std::filesystem::path> directories;
};

// Hands a registry the factory it was built with.
class FactoryProvider : public ModelFactoryTrampoline {
 public:
  explicit FactoryProvider(std::shared_ptr<ModelFactory> f) : f_(std::move(f)) {}
  // Gives out the same factory each time, so a test can keep its own pointer and read what the
  // factory recorded.
  std::shared_ptr<ModelFactory> modelFactory() const override { return f_; }

 private:
  std::shared_ptr<ModelFactory> f_;
};

}  // namespace corlith::testing
