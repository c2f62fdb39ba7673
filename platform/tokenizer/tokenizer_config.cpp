/*
 * Turns a folder's JSON settings into one TokenizerConfig and picks the chat template from it.
 * read parses tokenizer_config.json with fromJSON, runs the same parser over
 * special_tokens_map.json to fill gaps, then loads the template file; selectChatTemplate later
 * ranks the three template sources. Fields of an unexpected type are skipped, while a top level
 * that is neither null nor an object is malformed.
 */
#include "platform/tokenizer/tokenizer_config.h"

#include "platform/io/bounded_file.h"
#include "platform/json/json.h"
#include "platform/tokenizer/tokenizer_file_error.h"
#include "platform/unicode/unicode.h"

namespace corlith::tok {

namespace {

// A token given as a string or as an object with "content".
std::optional<std::string> tokenString(const JSONValue* v) {
  if (!v) return std::nullopt;
  if (v->isString()) return v->asString();
  if (v->isObject())
    if (const JSONValue* c = v->find("content"); c && c->isString()) return c->asString();
  return std::nullopt;
}

// None when the file is absent; one that is there but can't be read is an error, not a
// silent run without its settings.
std::optional<std::string> readText(const std::filesystem::path& p) {
  return io::readBoundedFile(p, io::kMaxTextFileBytes);
}

}  // namespace

TokenizerConfig TokenizerConfig::fromJSON(const JSONValue& config) {
  TokenizerConfig c;
  if (config.isNull()) return c;
  if (!config.isObject())
    throw TokenizerFileError::malformed("tokenizer_config.json is not an object");
  c.bosToken = tokenString(config.find("bos_token"));
  c.eosToken = tokenString(config.find("eos_token"));
  c.unkToken = tokenString(config.find("unk_token"));
  c.padToken = tokenString(config.find("pad_token"));
  for (const auto& [key, value] : config.asObject()) {
    // The size test keeps the subtraction from wrapping and leaves out a bare "_token".
    // "bos_token" has 9 characters, so the comparison starts at 3 and matches; "add_bos_token"
    // ends the same way and is turned away by its prefix.
    if (key.size() > 6 && key.compare(key.size() - 6, 6, "_token") == 0 &&
        key.compare(0, 4, "add_") != 0) {
      if (auto s = tokenString(&value)) c.specialTokens.set(key, *s);
    }
  }
  if (const JSONValue* extra = config.find("additional_special_tokens");
      extra && extra->isArray()) {
    JSONArray list;
    for (const auto& item : extra->asArray())
      if (auto s = tokenString(&item)) list.emplace_back(*s);
    // Set even when no item was usable: an empty list still holds the key, so read won't take the
    // list of the special tokens map in its place.
    c.specialTokens.set("additional_special_tokens", std::move(list));
  }
  if (const JSONValue* b = config.find("add_bos_token"); b && b->isBool())
    c.addBosToken = b->asBool();
  if (const JSONValue* e = config.find("add_eos_token"); e && e->isBool())
    c.addEosToken = e->asBool();
  if (const JSONValue* t = config.find("chat_template")) {
    if (t->isString()) {
      c.chatTemplate = t->asString();
    } else if (t->isArray()) {
      for (const auto& entry : t->asArray()) {
        const JSONValue* name = entry.find("name");
        const JSONValue* tmpl = entry.find("template");
        // An entry without both strings is dropped, and the rest keep their order in the file.
        if (name && name->isString() && tmpl && tmpl->isString())
          c.namedChatTemplates.emplace_back(name->asString(), tmpl->asString());
      }
    }
  }
  return c;
}

TokenizerConfig TokenizerConfig::read(const std::filesystem::path& folder) {
  TokenizerConfig c;
  if (auto text = readText(folder / "tokenizer_config.json")) c = fromJSON(parseJSON(*text));
  // Older folders keep the special tokens in a separate map; the configuration's own win.
  if (auto text = readText(folder / "special_tokens_map.json")) {
    // The map passes through the whole parser, but just its tokens are taken over below; a chat
    // template or an add_bos_token in it has no effect.
    TokenizerConfig map = fromJSON(parseJSON(*text));
    if (!c.bosToken) c.bosToken = map.bosToken;
    if (!c.eosToken) c.eosToken = map.eosToken;
    if (!c.unkToken) c.unkToken = map.unkToken;
    if (!c.padToken) c.padToken = map.padToken;
    for (const auto& [key, value] : map.specialTokens)
      if (!c.specialTokens.contains(key)) c.specialTokens.set(key, value);
  }
  // A template file that isn't valid UTF-8 is passed over, so selection falls back to the
  // configuration's templates.
  if (auto tmpl = readText(folder / "chat_template.jinja"); tmpl && unicode::isValidUtf8(*tmpl))
    c.chatTemplateFile = std::move(*tmpl);
  return c;
}

std::optional<std::string> TokenizerConfig::selectChatTemplate(bool withTools) const {
  if (chatTemplateFile) return chatTemplateFile;
  if (chatTemplate) return chatTemplate;
  if (!namedChatTemplates.empty()) {
    auto named = [&](const char* n) -> std::optional<std::string> {
      // With a repeated name the first entry wins.
      for (const auto& [name, tmpl] : namedChatTemplates)
        if (name == n) return tmpl;
      return std::nullopt;
    };
    // A missing "tool_use" falls through to "default"; a list with neither gives no template,
    // whatever other names it holds.
    if (withTools)
      if (auto t = named("tool_use")) return t;
    if (auto t = named("default")) return t;
  }
  return std::nullopt;
}

}  // namespace corlith::tok
