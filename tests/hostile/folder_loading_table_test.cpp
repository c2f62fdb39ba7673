// Every registered model type built from hostile configurations, under an address-space limit:
// each load ends in one of our errors (never an allocation failure, a hang or a crash), and
// building a model with sizes its weights don't back allocates nothing.
#include <gtest/gtest.h>
#include <mlx/ops.h>
#include <sys/resource.h>

#include <filesystem>
#include <fstream>

#include "models/model_type_table.h"
#include "models/text_model_loading.h"
#include "platform/error/error.h"
#include "platform/json/json.h"
#include "support/model_folder.h"

namespace {

namespace fs = std::filesystem;
namespace mx = mlx::core;
using namespace corlith;

long peakResidentKilobytes() {
  struct rusage usage {};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

uint64_t addressSpaceBytes() {
  std::ifstream statm("/proc/self/statm");
  uint64_t pages = 0;
  statm >> pages;
  return pages * static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
}

// Address space limited to what the process has plus `headroom` while in scope.
class AddressSpaceLimit {
 public:
  explicit AddressSpaceLimit(uint64_t headroom) {
    getrlimit(RLIMIT_AS, &saved_);
    struct rlimit limit = saved_;
    limit.rlim_cur = addressSpaceBytes() + headroom;
    setrlimit(RLIMIT_AS, &limit);
  }
  ~AddressSpaceLimit() { setrlimit(RLIMIT_AS, &saved_); }

 private:
  struct rlimit saved_ {};
};

const char* kAnyFamilyConfig =
    R"({"hidden_size":64,"intermediate_size":128,"num_hidden_layers":2,"num_attention_heads":4,
  "num_key_value_heads":2,"head_dim":16,"vocab_size":256,"rms_norm_eps":1e-5,"rope_theta":10000.0,
  "max_position_embeddings":4096,"tie_word_embeddings":true,"num_experts":4,"num_experts_per_tok":2,
  "moe_intermediate_size":32})";

TEST(FolderLoadingTable, HostileConfigurationsOfEveryModelTypeEndInOurErrors) {
  const std::vector<std::string> hostile = {
      R"({"num_hidden_layers":1000000})",
      R"({"num_hidden_layers":100000})",
      R"({"hidden_size":1000000000})",
      R"({"intermediate_size":1000000000})",
      R"({"vocab_size":1000000000})",
      R"({"num_attention_heads":1000000,"num_key_value_heads":1000000})",
      R"({"head_dim":1000000000})",
      R"({"num_experts":1000000})",
      R"({"moe_intermediate_size":1000000000})",
      R"({"max_position_embeddings":1000000000000})",
      R"({"num_hidden_layers":0,"hidden_size":0,"vocab_size":0})",
  };
  test_support::ScratchFolder scratch;
  // One small tensor: the folder declares about nothing.
  test_support::writeModelFolder(scratch.path(), {{"model.norm.weight", mx::ones({64})}});
  auto types = LLMTypeRegistry::shared()->modelTypes();
  ASSERT_FALSE(types.empty());
  AddressSpaceLimit limit(uint64_t(3) << 30);
  for (const auto& type : types) {
    for (const auto& changes : hostile) {
      JSONValue config = parseJSON(kAnyFamilyConfig);
      config.mutableObject().set("model_type", type);
      JSONValue overrides = parseJSON(changes);
      for (const auto& [key, value] : overrides.asObject()) config.mutableObject().set(key, value);
      std::ofstream(scratch / "config.json", std::ios::trunc) << writeJSON(config);
      try {
        loadTextModel(scratch.path());
        ADD_FAILURE() << type << " " << changes << ": loaded";
      } catch (const Error&) {
        // refused, as it should be
      } catch (const std::exception& e) {
        ADD_FAILURE() << type << " " << changes << ": not our error: " << e.what();
      }
    }
  }
}

// MLX arrays are lazy: the placeholder parameters of a model cost nothing until evaluated, and
// construction evaluates none of them, in any family.
TEST(FolderLoadingTable, ConstructionAllocatesNoParameters) {
  // About 540 M parameters in the shared keys, 2 GiB in float32.
  const char* sizes = R"({"hidden_size":2048,"intermediate_size":5504,"num_hidden_layers":8,
    "num_attention_heads":16,"num_key_value_heads":16,"head_dim":128,"vocab_size":32000,
    "rms_norm_eps":1e-5,"rope_theta":10000.0,"max_position_embeddings":4096,
    "tie_word_embeddings":false,"num_experts":8,"num_experts_per_tok":2,"moe_intermediate_size":1024})";
  AddressSpaceLimit limit(uint64_t(4) << 30);
  int built = 0;
  for (const auto& type : LLMTypeRegistry::shared()->modelTypes()) {
    JSONValue config = parseJSON(sizes);
    config.mutableObject().set("model_type", type);
    long before = peakResidentKilobytes();
    try {
      auto model = LLMTypeRegistry::shared()->createModel(writeJSON(config), type);
      ++built;
    } catch (const std::bad_alloc&) {
      ADD_FAILURE() << type << ": construction allocated its parameters";
    } catch (const std::exception&) {
      continue;  // the family needs keys of its own
    }
    EXPECT_LT(peakResidentKilobytes() - before, 256L << 10) << type;
  }
  EXPECT_GE(built, 3);
}

}  // namespace
