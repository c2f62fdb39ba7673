// Wired-memory tickets held across the loop of the plain entry points and of a container's
// generation, and the measurement of a user input.
#include <gtest/gtest.h>
#include <mlx/ops.h>

#include <chrono>
#include <future>

#include "generation/piece_tokenizer.h"
#include "models/llm_model_factory.h"
#include "models/tiny_folders.h"
#include "runtime/generation/generate.h"
#include "runtime/generation/generation_executor.h"
#include "runtime/generation/logit_processor.h"
#include "runtime/generation/wired_memory_measurement.h"
#include "runtime/generation/wired_memory_ticket.h"
#include "runtime/input/model_container.h"
#include "runtime/loading/lm_input.h"
#include "support/model_folder.h"

namespace corlith {
namespace {

namespace mx = mlx::core;
using namespace std::chrono_literals;

// Without a chat template, so the processor encodes the plain text.
class PlainPieces : public test_generation::PieceTokenizer {
 public:
  using PieceTokenizer::PieceTokenizer;
  std::vector<int> applyChatTemplate(const std::vector<TemplateMessage>&,
                                     const std::optional<std::vector<ToolSpec>>&,
                                     const std::optional<JSONObject>&) const override {
    throw TokenizerError::missingChatTemplate();
  }
};

class PlainPieceLoader : public TokenizerLoader {
 public:
  std::shared_ptr<const Tokenizer> load(const std::filesystem::path&) const override {
    std::vector<std::string> pieces;
    for (int i = 0; i < 250; ++i) pieces.push_back("#" + std::to_string(i) + ";");
    return std::make_shared<PlainPieces>(pieces);
  }
};

// Holds the loop at its third sampled token until released, so the test can look at the
// ticket while the loop is running.
struct Gate {
  std::promise<void> reached, release;
  std::shared_future<void> released = release.get_future().share();
};

class GateProcessor : public LogitProcessor {
 public:
  explicit GateProcessor(std::shared_ptr<Gate> gate) : gate_(std::move(gate)) {}
  void prompt(const mx::array&) override {}
  mx::array process(const mx::array& logits) override {
    if (++calls_ == 3) {
      gate_->reached.set_value();
      gate_->released.wait();
    }
    return logits;
  }
  void didSample(const mx::array&) override {}
  std::unique_ptr<LogitProcessor> copy() const override {
    return std::make_unique<GateProcessor>(gate_);
  }

 private:
  std::shared_ptr<Gate> gate_;
  int calls_ = 0;
};

class WiredTicket : public ::testing::Test {
 protected:
  void SetUp() override {
    auto folder = scratch / "org" / "tiny-llama";
    test_models::writeFloatTwin(test_models::tinyFolder("llama_tied"), folder);
    context = std::make_unique<ModelContext>(LLMModelFactory::shared()->load(folder, loader));
    parameters.temperature = 0;
    parameters.maxTokens = 8;
    components.logitProcessorFactory = [gate = gate] {
      return std::make_unique<GateProcessor>(gate);
    };
    ticket = std::make_shared<WiredMemoryTicket>(8, std::make_shared<WiredSumPolicy>(10), manager);
  }
  void TearDown() override {
    sharedGenerationExecutor()->sync([&] { context.reset(); });
  }
  // While the loop is held at the gate the ticket is active; after the loop it has ended.
  template <class Stream>
  void expectHeldAcrossTheLoop(Stream& stream) {
    ASSERT_EQ(gate->reached.get_future().wait_for(30s), std::future_status::ready);
    EXPECT_TRUE(ticket->isActive());
    EXPECT_EQ(manager.currentLimit(), 8);
    gate->release.set_value();
    int events = 0;
    while (stream.next()) ++events;
    EXPECT_GT(events, 0);
    sharedGenerationExecutor()->sync([] {});  // the ticket ends on the executor after the loop
    EXPECT_FALSE(ticket->isActive());
    EXPECT_EQ(manager.currentLimit(), 0);
  }
  LMInput input() {
    std::vector<int> tokens{3, 1, 4, 1, 5};
    return LMInput(mx::array(tokens.data(), {5}, mx::int32));
  }
  test_support::ScratchFolder scratch;
  PlainPieceLoader loader;
  std::unique_ptr<ModelContext> context;
  GenerateParameters parameters;
  GenerationComponents components;
  std::shared_ptr<Gate> gate = std::make_shared<Gate>();
  WiredMemoryManager manager;
  std::shared_ptr<WiredMemoryTicket> ticket;
};

TEST_F(WiredTicket, PlainEntryPointsHoldItAcrossTheLoop) {
  GenerationModel target{context->model,
                         std::make_shared<const ModelConfiguration>(context->configuration),
                         context->tokenizer};
  auto task = generateTokens(input(), std::nullopt, std::nullopt, parameters, target, false,
                             components, ticket);
  expectHeldAcrossTheLoop(task.stream);

  // A set-up that fails ends the ticket at once.
  GenerateParameters refused = parameters;
  components.parameterValidator = [](const GenerateParameters&) { throw std::runtime_error("no"); };
  EXPECT_THROW(generate(input(), std::nullopt, std::nullopt, refused, target, components, ticket),
               std::runtime_error);
  EXPECT_FALSE(ticket->isActive());
}

TEST_F(WiredTicket, ContainerGenerationHoldsIt) {
  // The engine's way of starting, with the gate among the components.
  ModelContainer container(
      *context, [&](const ModelContext& c, const LMInput& in, const GenerateParameters& p,
                    const std::optional<std::vector<ToolSpec>>& tools,
                    const std::shared_ptr<WiredMemoryTicket>& t) {
        EXPECT_TRUE(t && t->isActive());  // admitted before the set-up
        GenerationModel target{c.model, std::make_shared<const ModelConfiguration>(c.configuration),
                               c.tokenizer};
        return generate(in, std::nullopt, std::nullopt, p, target, components, t, tools).stream;
      });
  auto stream = container.generate(input(), parameters, ticket);
  expectHeldAcrossTheLoop(stream);

  // A starter that fails ends the ticket.
  ModelContainer failing(
      *context, [](auto&&...) -> AsyncStream<Generation> { throw std::runtime_error("no"); });
  EXPECT_THROW(failing.generate(input(), parameters, ticket), std::runtime_error);
  EXPECT_FALSE(ticket->isActive());
}

TEST_F(WiredTicket, MeasuresAUserInputThroughTheProcessor) {
  auto m = sharedGenerationExecutor()->sync(
      [&] { return WiredMemoryUtils::tune(UserInput("#1;#2;#3;"), *context, parameters); });
  EXPECT_GT(m.weightBytes, 0);
  EXPECT_GT(m.kvBytes, 0);
  EXPECT_EQ(m.tokenCount, 3);
  auto direct = sharedGenerationExecutor()->sync([&] {
    return WiredMemoryUtils::tune(context->processor->prepare(UserInput("#1;#2;#3;")),
                                  *context->model, parameters);
  });
  EXPECT_EQ(m.tokenCount, direct.tokenCount);
  EXPECT_EQ(m.kvBytes, direct.kvBytes);
}

}  // namespace
}  // namespace corlith
