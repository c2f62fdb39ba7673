// LoRA training data: one data set per file of a data folder, "<name>.jsonl" (one JSON object
// per line, its "text" taken) or "<name>.txt" (every non-empty line one text). When both
// exist the JSON-lines file is read.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "platform/error/error.h"

namespace corlith {

class LoRADataError : public Error {
 public:
  // "Could not find data file '<name>' in directory '<percent-encoded folder path>'."
  static LoRADataError fileNotFound(const std::filesystem::path& directory,
                                    const std::string& name);
  // "Unable to load data file, unknown type: <file URL>"
  static LoRADataError unknownFileType(const std::filesystem::path& file);

 private:
  using Error::Error;
};

// The texts of the set `name` in file order.
std::vector<std::string> loadLoRAData(const std::filesystem::path& directory,
                                      const std::string& name);
// The texts of one data file, read by its extension ("jsonl" or "txt", exactly). A JSON-lines
// line that is not valid JSON, or whose "text" is neither a string nor null, fails the whole
// load; lines not starting with "{" are skipped.
std::vector<std::string> loadLoRAData(const std::filesystem::path& file);

}  // namespace corlith
