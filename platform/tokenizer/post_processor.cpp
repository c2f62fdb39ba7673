/*
 * Builds the function that puts special token ids around the ids of an encoded text. All lookups
 * and checks of the JSON happen while building, so a malformed description fails at load and the
 * returned function merely assembles vectors. An empty function stands for "nothing to add", and
 * callers have to test for it before calling. Sequence uses the same convention to leave out
 * members that do nothing.
 */
#include "platform/tokenizer/post_processor.h"

#include <optional>
#include <string>

#include "platform/tokenizer/tokenizer_file_error.h"

namespace corlith::tok {

namespace {

// Expects a [token, id] pair and uses just the id; `what` names the field in the error.
int pairId(const JSONValue& pair, const char* what) {
  if (!pair.isArray() || pair.size() != 2 || !pair[1].isInt())
    throw TokenizerFileError::malformed(std::string("post_processor ") + what);
  return static_cast<int>(pair[1].asInt());
}

}  // namespace

PostProcessor makePostProcessor(const JSONValue& spec) {
  if (spec.isNull()) return {};
  if (!spec.isObject()) throw TokenizerFileError::malformed("post_processor is not an object");
  std::string type = spec["type"].isString() ? spec["type"].asString() : "";
  if (type == "ByteLevel") return {};
  if (type == "BertProcessing" || type == "RobertaProcessing") {
    int cls = pairId(spec["cls"], "cls"), sep = pairId(spec["sep"], "sep");
    // With cls 1 and sep 2, the ids {7, 8} become {1, 7, 8, 2}; empty input still gives {1, 2}.
    return [cls, sep](std::vector<int> ids) {
      ids.insert(ids.begin(), cls);
      ids.push_back(sep);
      return ids;
    };
  }
  if (type == "TemplateProcessing") {
    // Each entry: the ids of a special token, or none for the sequence itself.
    std::vector<std::optional<std::vector<int>>> parts;
    const JSONValue& specials = spec["special_tokens"];
    const JSONValue& single = spec["single"];
    if (!single.isArray()) throw TokenizerFileError::malformed("TemplateProcessing single");
    for (const auto& item : single.asArray()) {
      // A Sequence piece marks where the input ids go. A SpecialToken piece is resolved to its ids
      // now, through the special_tokens table, so an unknown name throws here rather than during
      // encoding.
      if (item.find("Sequence")) {
        parts.emplace_back(std::nullopt);
      } else if (const JSONValue* st = item.find("SpecialToken")) {
        const std::string name = (*st)["id"].isString() ? (*st)["id"].asString() : "";
        const JSONValue* entry = specials.find(name);
        if (!entry || !(*entry)["ids"].isArray())
          throw TokenizerFileError::malformed("TemplateProcessing special token " + name);
        std::vector<int> ids;
        for (const auto& id : (*entry)["ids"].asArray())
          if (id.isInt()) ids.push_back(static_cast<int>(id.asInt()));
        parts.emplace_back(std::move(ids));
      } else {
        throw TokenizerFileError::malformed("TemplateProcessing piece");
      }
    }
    return [parts](std::vector<int> ids) {
      std::vector<int> out;
      // The extra 4 is a reserve hint, not a limit on how many special ids a template may add.
      out.reserve(ids.size() + 4);
      for (const auto& p : parts) {
        // The test asks whether the optional holds a value, not whether its list is empty: a
        // special token with no ids adds nothing, whereas nullopt inserts the whole input.
        if (p)
          out.insert(out.end(), p->begin(), p->end());
        else
          out.insert(out.end(), ids.begin(), ids.end());
      }
      return out;
    };
  }
  if (type == "Sequence") {
    std::vector<PostProcessor> steps;
    if (const JSONValue* list = spec.find("processors"); list && list->isArray())
      for (const auto& item : list->asArray())
        if (auto p = makePostProcessor(item)) steps.push_back(std::move(p));
    // If every member was empty the whole Sequence is too, which lets an enclosing Sequence leave
    // it out in turn.
    if (steps.empty()) return {};
    return [steps](std::vector<int> ids) {
      for (const auto& s : steps) ids = s(std::move(ids));
      return ids;
    };
  }
  throw TokenizerFileError::unsupported("post_processor " + type);
}

}  // namespace corlith::tok
