/*
 * Runs text through the configured stages to get ids, and maps ids back to text. fromJSON builds
 * the stages once into Impl, which the const methods then share. encode splits off added tokens
 * before and after normalizing, and passes what is left through the pre-tokenizer to the model,
 * which appends to one id list. The post-processor, when asked for, sees that list as a whole.
 */
#include "platform/tokenizer/hub_tokenizer.h"

#include "platform/io/bounded_file.h"
#include "platform/json/json.h"
#include "platform/tokenizer/added_vocabulary.h"
#include "platform/tokenizer/decoder.h"
#include "platform/tokenizer/normalizer.h"
#include "platform/tokenizer/post_processor.h"
#include "platform/tokenizer/pre_tokenizer.h"
#include "platform/tokenizer/tokenizer_file_error.h"
#include "platform/tokenizer/tokenizer_model.h"
#include "platform/unicode/unicode.h"

namespace corlith::tok {

// The four function stages may be empty and are tested before use; model is dereferenced without a
// test and must be set.
struct HubTokenizer::Impl {
  AddedVocabulary added;
  Normalizer normalizer;
  PreTokenizer preTokenizer;
  std::unique_ptr<TokenizerModel> model;
  PostProcessor postProcessor;
  Decoder decoder;
};

HubTokenizer::HubTokenizer() : impl_(std::make_unique<Impl>()) {}
// Defined here because unique_ptr needs the complete Impl to destroy it.
HubTokenizer::~HubTokenizer() = default;

std::shared_ptr<const HubTokenizer> HubTokenizer::fromJSON(const JSONValue& node) {
  if (!node.isObject()) throw TokenizerFileError::malformed("tokenizer.json is not an object");
  // The constructor is private, so make_shared could not reach it.
  std::shared_ptr<HubTokenizer> t(new HubTokenizer());
  Impl& m = *t->impl_;
  // Must come before the added tokens, whose vocabulary is built with this normalizer.
  m.normalizer = makeNormalizer(node["normalizer"]);
  m.added = AddedVocabulary(node["added_tokens"], m.normalizer);
  m.preTokenizer = makePreTokenizer(node["pre_tokenizer"]);
  m.model = makeTokenizerModel(node["model"]);
  m.postProcessor = makePostProcessor(node["post_processor"]);
  m.decoder = makeDecoder(node["decoder"]);
  return t;
}

std::shared_ptr<const HubTokenizer> HubTokenizer::fromFile(const std::filesystem::path& path) {
  auto text = io::readBoundedFile(path, io::kMaxTokenizerFileBytes);
  if (!text) throw TokenizerFileError::missingFile(path.string());
  return fromJSON(parseJSON(*text));
}

std::vector<int> HubTokenizer::encode(std::string_view text, bool addSpecialTokens) const {
  const Impl& m = *impl_;
  // Ill-formed UTF-8 reads as U+FFFD, as the request reader does: no byte is dropped silently.
  std::string repaired;
  if (!unicode::isValidUtf8(text)) {
    // text becomes a view of repaired, which is why repaired is declared outside this block.
    repaired = unicode::repairUtf8(text);
    text = repaired;
  }
  std::vector<int> ids;
  for (auto& raw : m.added.split(text, false)) {
    if (raw.addedId) {
      ids.push_back(*raw.addedId);
      continue;
    }
    std::string normalized = m.normalizer ? m.normalizer(raw.text) : std::move(raw.text);
    for (auto& seg : m.added.split(normalized, true)) {
      if (seg.addedId) {
        ids.push_back(*seg.addedId);
        continue;
      }
      // True only if both splits report offset 0; a segment at offset 0 within a raw part at
      // offset 5 is not first.
      bool first = raw.offset == 0 && seg.offset == 0;
      // Without a pre-tokenizer the whole segment reaches the model as one piece.
      std::vector<std::string> pieces{std::move(seg.text)};
      if (m.preTokenizer) pieces = m.preTokenizer(std::move(pieces), first);
      for (const auto& p : pieces) m.model->tokenize(p, ids);
    }
  }
  // The parameter hides the method of the same name, hence this->.
  return addSpecialTokens ? this->addSpecialTokens(std::move(ids)) : ids;
}

std::vector<int> HubTokenizer::addSpecialTokens(std::vector<int> ids) const {
  return impl_->postProcessor ? impl_->postProcessor(std::move(ids)) : ids;
}

std::string HubTokenizer::decode(const std::vector<int>& ids, bool skipSpecialTokens) const {
  const Impl& m = *impl_;
  std::vector<std::string> tokens;
  tokens.reserve(ids.size());
  for (int id : ids) {
    // Added tokens are looked up before the model, so they win for an id both know. An id neither
    // knows adds nothing to the output.
    if (const AddedToken* a = m.added.byId(id)) {
      if (skipSpecialTokens && a->special) continue;
      tokens.push_back(a->decoded);
    } else if (auto t = m.model->idToToken(id)) {
      tokens.push_back(std::move(*t));
    }
  }
  if (m.decoder) {
    std::string out;
    for (const auto& piece : m.decoder(std::move(tokens))) out += piece;
    return out;
  }
  // Without a decoder, tokens are joined by single spaces: "a", "b" gives "a b".
  std::string out;
  for (size_t i = 0; i < tokens.size(); ++i) {
    if (i) out += ' ';
    out += tokens[i];
  }
  return out;
}

std::optional<int> HubTokenizer::tokenToId(const std::string& token) const {
  if (const AddedToken* a = impl_->added.byContent(token)) return a->id;
  return impl_->model->tokenToId(token);
}

std::optional<std::string> HubTokenizer::idToToken(int id) const {
  if (const AddedToken* a = impl_->added.byId(id)) return a->decoded;
  return impl_->model->idToToken(id);
}

std::optional<std::string> HubTokenizer::unknownToken() const {
  return impl_->model->unknownToken();
}

bool HubTokenizer::isSpecial(int id) const {
  const AddedToken* a = impl_->added.byId(id);
  // Ids that are not added tokens count as not special, including the model's own.
  return a && a->special;
}

}  // namespace corlith::tok
