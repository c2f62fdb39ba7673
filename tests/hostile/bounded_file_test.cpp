// Small-file reads of a model folder: absent, regular, and everything that must not block or
// grow memory (FIFO, device, a link to /dev/zero, a folder, a file over the cap).
#include "platform/io/bounded_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "platform/json/json.h"
#include "platform/tokenizer/tokenizer_config.h"
#include "support/model_folder.h"

namespace {

namespace fs = std::filesystem;
using namespace corlith;

// A FIFO with no writer blocks an ordinary open for reading, and /dev/zero never reaches an end,
// so a reader that opened first and asked later would hang here or fill memory. Both sit beside
// ordinary files so that one run covers each kind of directory entry.
TEST(BoundedFile, ReadsRegularFilesAndRefusesTheRestWithoutBlocking) {
  test_support::ScratchFolder scratch;
  std::ofstream(scratch / "a.json") << "{\"a\":1}";
  fs::create_symlink(scratch / "a.json", scratch / "link.json");
  fs::create_symlink(scratch / "gone.json", scratch / "dangling.json");
  ASSERT_EQ(::mkfifo((scratch / "fifo.json").c_str(), 0644), 0);
  fs::create_symlink("/dev/zero", scratch / "zero.json");
  fs::create_directory(scratch / "folder.json");
  // These 2048 bytes serve both sides of the cap: a limit of 2048 returns the whole file, so the
  // cap is inclusive, while a limit of 1024 gives tooLarge.
  std::ofstream(scratch / "big.json") << std::string(2048, ' ');

  EXPECT_EQ(io::readBoundedFile(scratch / "a.json", 1024), "{\"a\":1}");
  EXPECT_EQ(io::readBoundedFile(scratch / "link.json", 1024), "{\"a\":1}");
  EXPECT_EQ(io::readBoundedFile(scratch / "missing.json", 1024), std::nullopt);
  // A link whose target is gone counts as absent, the same as a missing name: nullopt, not an
  // exception.
  EXPECT_EQ(io::readBoundedFile(scratch / "dangling.json", 1024), std::nullopt);
  EXPECT_EQ(io::readBoundedFile(scratch / "big.json", 2048)->size(), 2048u);
  struct Refused {
    std::string name;
    std::string caseName;
  };
  for (const auto& r : std::vector<Refused>{{"fifo.json", "notRegularFile"},
                                            {"zero.json", "notRegularFile"},
                                            {"folder.json", "notRegularFile"},
                                            {"big.json", "tooLarge"}}) {
    try {
      io::readBoundedFile(scratch / r.name, 1024);
      ADD_FAILURE() << r.name << " was read";
    } catch (const io::FileReadError& e) {
      EXPECT_EQ(e.caseName(), r.caseName) << r.name;
      // The message has to name the file, since a model folder holds several that could be at
      // fault.
      EXPECT_NE(e.message().find(r.name), std::string::npos) << e.message();
    }
  }
}

// Absent tokenizer files leave their settings out; one that is there but unusable is an error.
TEST(BoundedFile, TokenizerConfigurationFilesThatCantBeReadAreErrors) {
  test_support::ScratchFolder scratch;
  EXPECT_EQ(tok::TokenizerConfig::read(scratch.path()).chatTemplate, std::nullopt);
  for (const char* name :
       {"tokenizer_config.json", "special_tokens_map.json", "chat_template.jinja"}) {
    SCOPED_TRACE(name);
    ASSERT_EQ(::mkfifo((scratch / name).c_str(), 0644), 0);
    EXPECT_THROW(tok::TokenizerConfig::read(scratch.path()), io::FileReadError);
    // Removing the FIFO leaves one bad file per round, so each throw is caused by the name in the
    // trace and not by one from an earlier round.
    fs::remove(scratch / name);
  }
}

TEST(JSONWriter, IllFormedUTF8IsWrittenAsReplacementCharacters) {
  JSONWriteOptions plain;
  JSONWriteOptions ascii;
  ascii.asciiOnly = true;
  JSONValue v = JSONValue::object({{"ty\xff", JSONValue("ll\xff\xfema \xe2\x82 \xc3\xa9")}});
  EXPECT_EQ(writeJSON(v, plain),
            "{\"ty\xEF\xBF\xBD\":\"ll\xEF\xBF\xBD\xEF\xBF\xBDma \xEF\xBF\xBD \xC3\xA9\"}");
  EXPECT_EQ(writeJSON(v, ascii), "{\"ty\\ufffd\":\"ll\\ufffd\\ufffdma \\ufffd \\u00e9\"}");
}

}  // namespace
