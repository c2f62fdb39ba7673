/*
 * Loads tokenizer folders through TokenizerFolderLoader and checks what the files beside
 * tokenizer.json contribute: special tokens, BOS and EOS flags, the choice of chat template, and
 * the errors of a failed load. Except for the last test, which reads a data folder directly, each
 * test fills temporary Folder directories and loads from them. Where a chat template is applied,
 * the template engine is replaced by a function, usually from RecordingRenderer, which keeps the
 * source and context it was given so that the test can inspect them afterwards.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "bridge/tokenizer_bridge.h"
#include "bridge/tokenizer_folder_loader.h"
#include "platform/json/json.h"
#include "platform/tokenizer/tokenizer_file_error.h"

namespace corlith {
namespace {

namespace fs = std::filesystem;

fs::path dataDir() { return fs::path(CORLITH_SOURCE_DIR) / "tests" / "tokenizer" / "data"; }

// A temporary directory that lives as long as the object. The process id in its name keeps test
// processes running side by side apart; within one process, Folders alive together need different
// names. Do not copy one: both objects would own the same directory, and the first to go would
// delete it.
class Folder {
 public:
  explicit Folder(const std::string& name) {
    path_ = fs::temp_directory_path() / ("corlith_tok_" + name + "_" + std::to_string(::getpid()));
    // Removes what an earlier run with the same process id may have left behind, so the folder
    // starts out empty.
    fs::remove_all(path_);
    fs::create_directories(path_);
  }
  ~Folder() { fs::remove_all(path_); }
  Folder& tokenizerFrom(const std::string& dataName) {
    // copy_file throws if the target exists, so a Folder can take its tokenizer.json from the data
    // just once.
    fs::copy_file(dataDir() / dataName / "tokenizer.json", path_ / "tokenizer.json");
    return *this;
  }
  Folder& write(const std::string& file, const std::string& text) {
    // The stream is a temporary that closes at the end of the statement, so the text is in the
    // file before a load reads it.
    std::ofstream(path_ / file, std::ios::binary) << text;
    return *this;
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Records what it was asked to render and returns a fixed text.
struct RecordingRenderer {
  // Shared pointers, because the function from fn() keeps its own copies of them. The test reads
  // through its renderer what that function wrote, and the function stays valid when the renderer
  // was a temporary.
  std::shared_ptr<std::string> source = std::make_shared<std::string>();
  std::shared_ptr<JSONObject> context = std::make_shared<JSONObject>();
  std::string output = "<s>hi";
  tok::ChatTemplateRenderer fn() const {
    // The output text is copied when fn() is called; changing output afterwards does not affect a
    // function already made.
    return [s = source, c = context, out = output](const std::string& src, const JSONObject& ctx) {
      *s = src;
      *c = ctx;
      return out;
    };
  }
};

const std::vector<TemplateMessage> kMessages = {JSONObject{{"role", "user"}, {"content", "Hello"}}};

TEST(FolderTokenizer, MissingChatTemplateMapsToRuntimeError) {
  Folder f("nochat");
  f.tokenizerFrom("bpe_byte_fallback").write("tokenizer_config.json", R"({"bos_token": "<s>"})");
  // A renderer is supplied, so the error comes from the missing template and not from a missing
  // engine.
  auto tokenizer = bridge::TokenizerFolderLoader(RecordingRenderer().fn()).load(f.path());
  try {
    tokenizer->applyChatTemplate(kMessages);
    FAIL() << "no error";
  } catch (const TokenizerError& e) {
    EXPECT_EQ(e, TokenizerError::missingChatTemplate());
    EXPECT_EQ(e.caseName(), "missingChatTemplate");
    EXPECT_EQ(e.message(), "This tokenizer does not have a chat template.");
  }
}

TEST(FolderTokenizer, RendererErrorsPassThrough) {
  Folder f("broken");
  f.tokenizerFrom("bpe_byte_fallback")
      .write("tokenizer_config.json", R"({"chat_template": "{% if %}"})");
  // The return type is spelled out because the body only throws: it would be deduced as void,
  // which does not fit a renderer that returns a string.
  auto failing = [](const std::string&, const JSONObject&) -> std::string {
    throw std::runtime_error("syntax error at line 1");
  };
  auto tokenizer = bridge::TokenizerFolderLoader(failing).load(f.path());
  // EXPECT_THROW checks just the type, so the inner handler compares the message first and then
  // rethrows the same exception for the outer check.
  EXPECT_THROW(
      {
        try {
          tokenizer->applyChatTemplate(kMessages);
        } catch (const std::runtime_error& e) {
          EXPECT_STREQ(e.what(), "syntax error at line 1");
          throw;
        }
      },
      std::runtime_error);
}

TEST(FolderTokenizer, TemplateContextAndTokenization) {
  Folder f("ctx");
  // Covers the forms a token entry may take: an object whose "content" is the token, a plain
  // string, null, and a list. The null pad_token must not reach the template context at all, while
  // the list is passed on as a list.
  f.tokenizerFrom("bpe_byte_fallback").write("tokenizer_config.json", R"({
        "bos_token": {"content": "<s>", "lstrip": false},
        "eos_token": "</s>", "pad_token": null,
        "additional_special_tokens": ["<pad>"],
        "add_bos_token": true,
        "chat_template": "TEMPLATE"})");
  RecordingRenderer r;
  auto tokenizer = bridge::TokenizerFolderLoader(r.fn()).load(f.path());
  std::vector<ToolSpec> tools = {JSONObject{{"name", "f"}}};
  // "bos_token" is given on purpose although the configuration has one, to show which of the two
  // the template sees.
  JSONObject extra{{"enable_thinking", false}, {"bos_token", "OVERRIDE"}};
  auto ids = tokenizer->applyChatTemplate(kMessages, tools, extra);
  EXPECT_EQ(*r.source, "TEMPLATE");
  const JSONObject& c = *r.context;
  EXPECT_EQ(*c.find("messages"), JSONValue(JSONArray{JSONValue(kMessages[0])}));
  EXPECT_EQ(*c.find("tools"), JSONValue(JSONArray{JSONValue(tools[0])}));
  // Set to true although the call did not ask for it.
  EXPECT_EQ(*c.find("add_generation_prompt"), JSONValue(true));
  EXPECT_EQ(*c.find("eos_token"), JSONValue("</s>"));
  EXPECT_EQ(*c.find("bos_token"), JSONValue("OVERRIDE"));  // additional context wins
  EXPECT_EQ(*c.find("enable_thinking"), JSONValue(false));
  EXPECT_EQ(*c.find("additional_special_tokens"), JSONValue(JSONArray{JSONValue("<pad>")}));
  EXPECT_FALSE(c.contains("pad_token"));
  // The rendered text is tokenized as is: its "<s>" is the special token, and no second BOS
  // is added.
  EXPECT_EQ(ids, tokenizer->encode("<s>hi", false));
  EXPECT_EQ(ids.front(), 1);
  // The override reached the template context alone; the tokenizer still reports the token from
  // its configuration, taken out of the object form.
  EXPECT_EQ(tokenizer->bosToken(), std::optional<std::string>("<s>"));
  EXPECT_EQ(tokenizer->eosTokenId(), std::optional<int>(2));
  // The configuration written above names no unknown token, so this one does not come from it.
  EXPECT_EQ(tokenizer->unknownToken(), std::optional<std::string>("<unk>"));
  EXPECT_EQ(tokenizer->unknownTokenId(), std::optional<int>(0));

  // Without tools the context still has the "tools" key, holding null, so a template can test it.
  // The renderer overwrites the same shared context, so this looks at the second call.
  tokenizer->applyChatTemplate(kMessages);
  EXPECT_TRUE(r.context->find("tools")->isNull());
}

TEST(FolderTokenizer, ChatTemplateSources) {
  struct Case {
    const char* name;
    const char* config;  // nullptr: no tokenizer_config.json
    // nullptr: no chat_template.jinja is written.
    const char* jinjaFile;
    bool withTools;
    const char* expected;
  };
  // Without the file, a list of named templates is chosen from by name and not by position:
  // "tool_use" when tools are passed, otherwise "default". Both orders appear below to show this.
  const Case cases[] = {
      // The file replaces the configuration's templates, as transformers loads a folder.
      {"string_and_file", R"({"chat_template": "A"})", "FILE", false, "FILE"},
      {"string", R"({"chat_template": "A"})", nullptr, false, "A"},
      {"named_and_file", R"({"chat_template": [{"name": "tool_use", "template": "T"},
                             {"name": "default", "template": "D"}]})",
       "FILE", true, "FILE"},
      {"named_default", R"({"chat_template": [{"name": "tool_use", "template": "T"},
                            {"name": "default", "template": "D"}]})",
       nullptr, false, "D"},
      {"named_tools", R"({"chat_template": [{"name": "default", "template": "D"},
                          {"name": "tool_use", "template": "T"}]})",
       nullptr, true, "T"},
      {"named_neither", R"({"chat_template": [{"name": "x", "template": "X"}]})", "FILE", false,
       "FILE"},
      {"file_only", R"({"eos_token": "</s>"})", "FILE", false, "FILE"},
      {"no_config", nullptr, "FILE", false, "FILE"},
  };
  for (const auto& c : cases) {
    Folder f(c.name);
    f.tokenizerFrom("bpe_byte_fallback");
    if (c.config) f.write("tokenizer_config.json", c.config);
    if (c.jinjaFile) f.write("chat_template.jinja", c.jinjaFile);
    RecordingRenderer r;
    auto tokenizer = bridge::TokenizerFolderLoader(r.fn()).load(f.path());
    // Left absent rather than set to an empty list when the case has no tools.
    std::optional<std::vector<ToolSpec>> tools;
    if (c.withTools) tools = std::vector<ToolSpec>{JSONObject{{"name", "f"}}};
    tokenizer->applyChatTemplate(kMessages, tools);
    EXPECT_EQ(*r.source, c.expected) << c.name;
  }
}

TEST(FolderTokenizer, AddBosAndEosFlagsDecideOverPostProcessor) {
  // The three folders exist at the same time, so their names must differ.
  Folder on("bos_on"), off("bos_off"), eos("eos_on");
  on.tokenizerFrom("bpe_byte_fallback")
      .write("tokenizer_config.json", R"({"bos_token": "<s>", "add_bos_token": true})");
  off.tokenizerFrom("bpe_byte_fallback")
      .write("tokenizer_config.json", R"({"bos_token": "<s>", "add_bos_token": false})");
  eos.tokenizerFrom("bpe_byte_fallback")
      .write("tokenizer_config.json",
             R"({"bos_token": "<s>", "eos_token": "</s>", "add_eos_token": true})");
  bridge::TokenizerFolderLoader loader(RecordingRenderer().fn());
  // The bare ids of "hello", without special tokens, from which the expected lists are built: 1
  // ("<s>") goes in front and 2 ("</s>") at the end.
  auto plain = loader.load(on.path())->encode("hello", false);
  std::vector<int> withBos = plain;
  withBos.insert(withBos.begin(), 1);
  EXPECT_EQ(loader.load(on.path())->encode("hello"), withBos);
  // encode() adds special tokens by default, yet add_bos_token false leaves the bare ids.
  EXPECT_EQ(loader.load(off.path())->encode("hello"), plain);
  std::vector<int> withBoth = withBos;
  withBoth.push_back(2);
  // This folder asks for EOS and says nothing about BOS, and the result has both: 1, the ids of
  // "hello", 2.
  EXPECT_EQ(loader.load(eos.path())->encode("hello"), withBoth);
}

TEST(FolderTokenizer, SpecialTokensMapFillsWhatTheConfigurationLeavesOut) {
  Folder f("stmap");
  // "eos_token" is in both files with different values: "</s>" from the configuration must win
  // over "<pad>" from the map. The other two tokens are in the map alone.
  f.tokenizerFrom("bpe_byte_fallback")
      .write("tokenizer_config.json", R"({"eos_token": "</s>"})")
      .write("special_tokens_map.json",
             R"({"bos_token": {"content": "<s>"}, "eos_token": "<pad>", "unk_token": "<unk>"})");
  RecordingRenderer r;
  auto tokenizer = bridge::TokenizerFolderLoader(r.fn()).load(f.path());
  EXPECT_EQ(tokenizer->bosToken(), std::optional<std::string>("<s>"));
  EXPECT_EQ(tokenizer->eosToken(), std::optional<std::string>("</s>"));
  EXPECT_EQ(tokenizer->unknownToken(), std::optional<std::string>("<unk>"));
}

// Goes through three stages at which a load can fail: no tokenizer.json, a readable description
// with an unknown model type, and text that is not JSON. The last one surfaces as the parser's own
// JSONError, not as a TokenizerFileError, so callers that handle load errors have to expect both.
TEST(FolderTokenizer, LoadFailures) {
  Folder empty("empty");
  try {
    bridge::TokenizerFolderLoader().load(empty.path());
    FAIL() << "no error";
  } catch (const tok::TokenizerFileError& e) {
    EXPECT_EQ(e.caseName(), "missingFile");
    EXPECT_NE(e.message().find("tokenizer.json"), std::string::npos);
  }
  Folder bad("bad");
  bad.write("tokenizer.json", R"({"model": {"type": "Mystery"}})");
  try {
    bridge::TokenizerFolderLoader().load(bad.path());
    FAIL() << "no error";
  } catch (const tok::TokenizerFileError& e) {
    EXPECT_EQ(e.caseName(), "unsupported");
    EXPECT_EQ(e.message(), "Unsupported tokenizer component: model Mystery");
  }
  Folder notJson("notjson");
  notJson.write("tokenizer.json", "{nope");
  EXPECT_THROW(bridge::TokenizerFolderLoader().load(notJson.path()), JSONError);
}

TEST(FolderTokenizer, SmolLM2SpecialTokensAndIds) {
  auto tokenizer =
      bridge::TokenizerFolderLoader(RecordingRenderer().fn()).load(dataDir() / "smollm2");
  EXPECT_EQ(tokenizer->bosToken(), std::optional<std::string>("<|im_start|>"));
  EXPECT_EQ(tokenizer->eosToken(), std::optional<std::string>("<|im_end|>"));
  EXPECT_EQ(tokenizer->eosTokenId(), std::optional<int>(2));
  EXPECT_EQ(tokenizer->convertIdToToken(1), std::optional<std::string>("<|im_start|>"));
  EXPECT_EQ(tokenizer->convertTokenToId("no such token"), std::nullopt);
  // An id far beyond the vocabulary gives nullopt instead of throwing.
  EXPECT_EQ(tokenizer->convertIdToToken(1 << 29), std::nullopt);
  // Special tokens written in the text are recognized as such: with skipping on, decoding drops
  // both of them and keeps "user\nHi". The full decoding equals the input, so no further token was
  // added around it.
  auto ids = tokenizer->encode("<|im_start|>user\nHi<|im_end|>");
  EXPECT_EQ(tokenizer->decode(ids), "<|im_start|>user\nHi<|im_end|>");
  EXPECT_EQ(tokenizer->decode(ids, true), "user\nHi");
}

}  // namespace
}  // namespace corlith
