/*
 * Supplies the error construction and file reading behind the templated decoders in the header. A
 * decoder that meets a wrong value calls mismatch, which words the found kind with describeKind
 * and throws a DecodingError whose message ends in the coding path. Files are read whole under a
 * size cap and then parsed as JSON5.
 */
#include "runtime/loading/record_decoding.h"

#include <stdexcept>

#include "platform/io/bounded_file.h"

namespace corlith {

namespace {
// An empty path means the root value, which has no path to show.
std::string withPath(const std::string& description, const std::string& path) {
  return path.empty() ? description : description + " (coding path: " + path + ")";
}
}  // namespace

// The base is initialised before the members, so it reads the strings before they are moved from.
// Cases without an expected type show the description in its place.
DecodingError::DecodingError(std::string caseName, std::string expectedType, std::string codingPath,
                             std::string description)
    : Error("Decoding", caseName,
            {Error::quoted(expectedType.empty() ? description : expectedType),
             Error::labelled("codingPath", Error::quoted(codingPath))},
            withPath(description, codingPath)),
      expectedType_(std::move(expectedType)),
      codingPath_(std::move(codingPath)),
      description_(std::move(description)) {}

DecodingError DecodingError::typeMismatch(std::string expectedType, std::string codingPath,
                                          std::string description) {
  return DecodingError("typeMismatch", std::move(expectedType), std::move(codingPath),
                       std::move(description));
}

DecodingError DecodingError::keyNotFound(std::string key, std::string codingPath) {
  // The path passed in is that of the enclosing object: key "bits" under "quantization" is
  // reported at "quantization.bits".
  std::string description = "No value associated with key \"" + key + "\".";
  return DecodingError("keyNotFound", "", coding::child(codingPath, key), std::move(description));
}

DecodingError DecodingError::dataCorrupted(std::string codingPath, std::string description) {
  return DecodingError("dataCorrupted", "", std::move(codingPath), std::move(description));
}

JSONReadOptions json5() {
  JSONReadOptions o;
  o.json5 = true;
  return o;
}

JSONValue readJSON5File(const std::filesystem::path& file) {
  auto text = io::readBoundedFile(file, io::kMaxTextFileBytes);
  if (!text)
    throw std::runtime_error("The file \"" + file.filename().string() + "\" couldn't be opened (" +
                             file.string() + ").");
  return parseJSON(*text, json5());
}

namespace coding {

std::string describeKind(const JSONValue& v) {
  switch (v.kind()) {
    case JSONValue::Kind::boolean:
      return "a bool";
    // Both numeric kinds share one wording, so 1.5 read as an Int reports "Expected to decode Int
    // but found a number instead."
    case JSONValue::Kind::integer:
    case JSONValue::Kind::number:
      return "a number";
    case JSONValue::Kind::string:
      return "a string";
    case JSONValue::Kind::array:
      return "an array";
    case JSONValue::Kind::object:
      return "a dictionary";
    case JSONValue::Kind::null:
      return "null";
  }
  return "a value";
}

void mismatch(const char* type, const std::string& path, const JSONValue& found) {
  throw DecodingError::typeMismatch(type, path,
                                    std::string("Expected to decode ") + type + " but found " +
                                        describeKind(found) + " instead.");
}

}  // namespace coding

}  // namespace corlith
