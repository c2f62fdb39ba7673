/*
 * Loads training texts from a JSONL or plain text file. Given a directory and a name, it looks for
 * a file with a known extension and passes it to the overload that chooses the reader by
 * extension. Both readers split the whole file with splitLines and skip empty pieces, keeping the
 * texts in file order.
 */
#include "runtime/adapters/lora_data.h"

#include "platform/json/json.h"
#include "runtime/adapters/adapter_files.h"
#include "runtime/loading/record_decoding.h"

namespace corlith {

LoRADataError LoRADataError::fileNotFound(const std::filesystem::path& directory,
                                          const std::string& name) {
  auto path = percentEncodedPath(directory);
  return LoRADataError("LoRAData", "fileNotFound",
                       {labelled("directory", quoted(path)), labelled("name", quoted(name))},
                       "Could not find data file '" + name + "' in directory '" + path + "'.");
}

LoRADataError LoRADataError::unknownFileType(const std::filesystem::path& file) {
  auto url = "file://" + percentEncodedPath(file);
  return LoRADataError("LoRAData", "unknownFileType", {quoted(url)},
                       "Unable to load data file, unknown type: " + url);
}

namespace {

// Splits at every line-break character: LF, VT, FF, CR, NEL, LS, PS (so CR LF leaves an empty
// piece between the two).
std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> pieces;
  std::string current;
  for (size_t i = 0; i < text.size(); ++i) {
    // Taken as unsigned because a signed char would make bytes such as 0xC2 negative, and the
    // comparisons below would never match.
    unsigned char c = static_cast<unsigned char>(text[i]);
    size_t breakLength = 0;
    if (c >= 0x0A && c <= 0x0D)
      breakLength = 1;
    else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x85)
      breakLength = 2;
    else if (c == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
             (static_cast<unsigned char>(text[i + 2]) == 0xA8 ||
              static_cast<unsigned char>(text[i + 2]) == 0xA9))
      breakLength = 3;
    if (breakLength == 0) {
      current += text[i];
      continue;
    }
    pieces.push_back(std::move(current));
    current.clear();
    // The loop's own increment steps over the last byte: for a three-byte break, i moves by 2 here
    // and by 1 there.
    i += breakLength - 1;
  }
  // Added even when empty, so the result has at least one piece: "a\r\nb" gives "a", "" and "b",
  // and "a\n" gives "a" and "".
  pieces.push_back(std::move(current));
  return pieces;
}

struct JSONLine {
  // Optional, so a record without "text" is skipped instead of refused.
  std::optional<std::string> text;
  static auto codingFields() { return std::make_tuple(field("text", &JSONLine::text)); }
};

std::vector<std::string> loadJSONL(const std::filesystem::path& file) {
  std::vector<std::string> texts;
  for (const auto& line : splitLines(readWholeFile(file))) {
    // Only a line whose very first byte is an opening brace is parsed; one that starts with a
    // space is passed over like a blank line.
    if (line.empty() || line[0] != '{') continue;
    auto record = decodeRecord<JSONLine>(parseJSON(line));
    if (record.text) texts.push_back(std::move(*record.text));
  }
  return texts;
}

std::vector<std::string> loadLines(const std::filesystem::path& file) {
  std::vector<std::string> texts;
  for (auto& line : splitLines(readWholeFile(file)))
    if (!line.empty()) texts.push_back(std::move(line));
  return texts;
}

}  // namespace

std::vector<std::string> loadLoRAData(const std::filesystem::path& directory,
                                      const std::string& name) {
  // The order decides: when both files exist, the .jsonl file is used and the .txt file is
  // ignored.
  for (const char* extension : {"jsonl", "txt"}) {
    // The extension is appended to the name, so dots in it survive: "set.v2" becomes
    // "set.v2.jsonl".
    auto file = directory / (name + "." + extension);
    if (std::filesystem::exists(file)) return loadLoRAData(file);
  }
  throw LoRADataError::fileNotFound(directory, name);
}

std::vector<std::string> loadLoRAData(const std::filesystem::path& file) {
  // Includes the dot, and letter case counts: ".TXT" is refused as unknown.
  auto extension = file.extension().string();
  if (extension == ".jsonl") return loadJSONL(file);
  if (extension == ".txt") return loadLines(file);
  throw LoRADataError::unknownFileType(file);
}

}  // namespace corlith
