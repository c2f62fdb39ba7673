// Known-model registries, model-type and processor-type tables, and factory discovery.
#include <gtest/gtest.h>

#include "fakes.h"
#include "runtime/loading/model_factory.h"
#include "runtime/loading/model_type_registry.h"
#include "runtime/loading/registries/abstract_model_registry.h"
#include "runtime/loading/registries/model_factory_registry.h"
#include "runtime/loading/registries/processor_type_registry.h"

using namespace corlith;
using namespace corlith::testing;

namespace {

// The configuration is taken by value, so the prompt is set on a copy. The tests use the prompt as
// a tag that shows which registration a lookup returned.
ModelConfiguration withPrompt(ModelConfiguration c, std::string prompt) {
  c.defaultPrompt = std::move(prompt);
  return c;
}

}  // namespace

TEST(AbstractModelRegistry, LookupByName) {
  // The two entries are of different kinds. The hub entry is found under its id, the directory
  // entry under the last two parts of its path, so "/models/local/b" answers to "local/b".
  AbstractModelRegistry registry({withPrompt(ModelConfiguration::hub("org/a", "v2"), "A"),
                                  ModelConfiguration::directory("/models/local/b")});
  EXPECT_TRUE(registry.contains("org/a"));
  EXPECT_EQ(registry.configuration("org/a").defaultPrompt, "A");
  // The revision is part of the identifier. Getting "v2" shows that the stored entry came back,
  // since a configuration made on the spot would be at "main".
  EXPECT_EQ(registry.configuration("org/a").id, ModelConfiguration::Identifier::id("org/a", "v2"));
  EXPECT_EQ(registry.configuration("local/b").id,
            ModelConfiguration::Identifier::directory("/models/local/b"));

  // An unregistered name: a fresh hub configuration at "main", and the registry is unchanged.
  ModelConfiguration fresh = registry.configuration("org/unknown");
  EXPECT_EQ(fresh, ModelConfiguration::hub("org/unknown", "main"));
  // This has to be asked after the lookup above, because that lookup is the call that could have
  // added the name.
  EXPECT_FALSE(registry.contains("org/unknown"));
  EXPECT_EQ(registry.models().size(), 2u);
}

TEST(AbstractModelRegistry, RegisteringANameAgainReplacesIt) {
  AbstractModelRegistry registry;
  auto snapshot = registry.models();
  // Both entries carry one name within a single call. Here the later one wins, whereas the
  // constructor stops the process on the same kind of duplicate.
  registry.registerConfigurations({withPrompt(ModelConfiguration::hub("org/a"), "first"),
                                   withPrompt(ModelConfiguration::hub("org/a"), "second")});
  registry.registerConfigurations({withPrompt(ModelConfiguration::hub("org/b"), "b")});
  EXPECT_TRUE(snapshot.empty());  // snapshots do not follow later registrations
  auto models = registry.models();
  // Three configurations were registered under two names, so "org/a" counts once.
  EXPECT_EQ(models.size(), 2u);
  EXPECT_EQ(registry.configuration("org/a").defaultPrompt, "second");
}

TEST(AbstractModelRegistryDeathTest, DuplicateNamesAtConstructionStop) {
  // The statement runs in a child process, so its death does not end the test run, and the text is
  // matched against what the child wrote to stderr. The two entries differ in revision, so the
  // name alone makes them duplicates.
  EXPECT_DEATH(AbstractModelRegistry(
                   {ModelConfiguration::hub("org/a"), ModelConfiguration::hub("org/a", "v2")}),
               "duplicate model configuration name: org/a");
}

namespace {

// A fake model that remembers which creator made it. creator() fills in the name and builder()
// reads it back, so a test can tell which table entry was chosen.
struct Built : FakeModel {
  // Inside the initialiser, by names the parameter, which hides the member of the same name.
  explicit Built(std::string by) : by(std::move(by)) {}
  std::string by;
};
using Table = ModelTypeRegistry;

// The name is captured by value, so the creator stays valid after this function returns. The bytes
// are ignored, which leaves the choice of entry entirely to the table.
Table::Creator creator(std::string name) {
  return [name](const std::string&) { return std::make_shared<Built>(name); };
}
// A plain substring search that parses nothing, so the tests can pass short texts such as "x" in
// place of a JSON record.
Table::Matcher has(std::string needle) {
  return [needle](const std::string& bytes) { return bytes.find(needle) != std::string::npos; };
}

// The unchecked cast holds only for models made by creator(), so don't use this with a table that
// has other creators. Errors thrown by createModel pass through to the caller.
std::string builder(Table& table, const std::string& bytes, const std::string& type) {
  return static_cast<const Built&>(*table.createModel(bytes, type)).by;
}

}  // namespace

TEST(ModelTypeRegistry, EntryOrderRules) {
  // Entries can also be given at construction. The registrations below each use a type name of
  // their own, so no case affects another.
  Table table({{"llama", creator("initial")}});
  EXPECT_EQ(builder(table, "{}", "llama"), "initial");

  // Plain, then predicates: the plain creator hides the entries behind it.
  table.registerModelType("plainFirst", creator("plain"));
  table.registerModelType("plainFirst", has("x"), creator("predicate"));
  // The bytes "x" would satisfy the predicate too, so only the order of the entries can explain
  // "plain".
  EXPECT_EQ(builder(table, "x", "plainFirst"), "plain");

  // Predicates, then plain: only the plain creator remains.
  table.registerModelType("plainLast", has("x"), creator("predicate"));
  table.registerModelType("plainLast", creator("plain"));
  EXPECT_EQ(builder(table, "x", "plainLast"), "plain");

  // Two passing predicates: the first registered wins; a failing one is passed over.
  table.registerModelType("both", has("nope"), creator("never"));
  table.registerModelType("both", has("x"), creator("first"));
  table.registerModelType("both", has("x"), creator("second"));
  // Traced for "x": has("nope") fails, the next entry passes and builds "first", and the third is
  // not used although it would pass as well.
  EXPECT_EQ(builder(table, "x", "both"), "first");
}

TEST(ModelTypeRegistry, UnsupportedTypesAndCreatorErrors) {
  Table table;
  // This type has a predicate entry and no plain creator to fall back on.
  table.registerModelType("picky", has("yes"), creator("picky"));
  struct Case {
    std::string type, bytes;
  };
  // Two routes lead to the same error: "foo" has no entry at all, while "picky" has one whose
  // predicate turns down "no" because it lacks "yes".
  for (const auto& c : {Case{"foo", "{}"}, Case{"picky", "no"}}) {
    try {
      table.createModel(c.bytes, c.type);
      FAIL() << c.type;
    } catch (const ModelFactoryError& e) {
      EXPECT_EQ(e.caseName(), "unsupportedModelType");
      EXPECT_EQ(e.message(), "Unsupported model type: " + c.type);
      EXPECT_EQ(e.rendering(), "unsupportedModelType(\"" + c.type + "\")");
    }
  }
  // Registered even though no predicate passes for these bytes.
  EXPECT_TRUE(table.contains("picky"));
  EXPECT_FALSE(table.contains("foo"));

  // The matching creator's error is the result, also when a later entry would match.
  table.registerModelType("failing", has("x"),
                          [](const std::string&) -> std::shared_ptr<LanguageModel> {
                            throw std::runtime_error("bad weights");
                          });
  // This entry accepts "x" too. If the table took the error for a failed match and moved on, a
  // model would be built and the FAIL below would be reached.
  table.registerModelType("failing", has("x"), creator("later"));
  try {
    table.createModel("x", "failing");
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "bad weights");
  }
}

TEST(ProcessorTypeRegistry, CreatorsAndUnsupportedTypes) {
  auto made = std::make_shared<StandInUserInputProcessor>();
  std::string seenBytes;
  // A raw pointer is enough to compare identity. The tokenizer itself is kept alive by the local
  // shared pointer further down.
  const Tokenizer* seenTokenizer = nullptr;
  ProcessorTypeRegistry registry;
  // This first creator for "p" is there to be replaced. If it were still used, the result would be
  // null and neither of the seen values would be set.
  registry.registerProcessorType(
      "p", [&](const std::string&, std::shared_ptr<const Tokenizer>) { return nullptr; });
  // The lambda captures the test's locals by reference, so it may be called only while they are
  // alive.
  registry.registerProcessorType(
      "p", [&](const std::string& bytes, std::shared_ptr<const Tokenizer> tokenizer) {
        seenBytes = bytes;
        seenTokenizer = tokenizer.get();
        return made;
      });
  auto tokenizer = std::make_shared<FakeTokenizer>();
  // The bytes come first and the type name second. Comparing addresses shows that the registry
  // hands back the very processor the creator returned.
  EXPECT_EQ(registry.createModel("{\"a\":1}", "p", tokenizer).get(), made.get());
  EXPECT_EQ(seenBytes, "{\"a\":1}");
  EXPECT_EQ(seenTokenizer, tokenizer.get());
  try {
    registry.createModel("{}", "Qwen2VLProcessor", tokenizer);
    FAIL();
  } catch (const ModelFactoryError& e) {
    EXPECT_EQ(e.caseName(), "unsupportedProcessorType");
    EXPECT_EQ(e.message(), "Unsupported processor type: Qwen2VLProcessor");
  }
}

namespace {

// A factory known only by its name, which names() reads back to check the order of discovery.
// Loading through it throws that name, so no model context has to be built.
class NamedFactory : public ModelFactory {
 public:
  explicit NamedFactory(std::string name) : name(std::move(name)) {}
  const AbstractModelRegistry& modelRegistry() const override { return registry_; }
  ModelContext _load(const ResolvedModelConfiguration&, const TokenizerLoader&) const override {
    throw std::runtime_error(name);
  }
  std::string name;

 private:
  // modelRegistry() returns a reference, so the registry is a member and lives as long as the
  // factory.
  AbstractModelRegistry registry_;
};

// Keeps the order of the list, which is what the tests compare. The unchecked cast requires that
// the list hold nothing but NamedFactory objects.
std::vector<std::string> names(const std::vector<std::shared_ptr<ModelFactory>>& factories) {
  std::vector<std::string> out;
  for (const auto& f : factories) out.push_back(static_cast<const NamedFactory&>(*f).name);
  return out;
}

}  // namespace

TEST(ModelFactoryRegistry, BuiltInProvidersThenAddedTrampolines) {
  // The test keeps its own handle on the table and adds providers after the registry was built.
  // The registry has to see those later additions.
  auto providers = std::make_shared<ModelFactoryProviderTable>();
  ModelFactoryRegistry registry(providers);
  EXPECT_TRUE(registry.modelFactories().empty());  // no provider present

  providers->registerProvider(
      ModelFactoryRegistry::kTextProviderName,
      std::make_shared<FactoryProvider>(std::make_shared<NamedFactory>("text")));
  EXPECT_EQ(names(registry.modelFactories()), (std::vector<std::string>{"text"}));  // asked afresh

  registry.addTrampoline([] { return std::make_shared<NamedFactory>("added"); });
  registry.addTrampoline([] { return nullptr; });  // gives nothing: skipped
  // The vision provider is registered last but expected first, so the order comes from the
  // registry and not from the order of registration. Added trampolines follow the built-in
  // providers.
  providers->registerProvider(
      ModelFactoryRegistry::kVisionProviderName,
      std::make_shared<FactoryProvider>(std::make_shared<NamedFactory>("vision")));
  EXPECT_EQ(names(registry.modelFactories()),
            (std::vector<std::string>{"vision", "text", "added"}));

  // A provider under another name is never asked.
  auto other = std::make_shared<ModelFactoryProviderTable>();
  other->registerProvider(
      "Other.TrampolineModelFactory",
      std::make_shared<FactoryProvider>(std::make_shared<NamedFactory>("other")));
  EXPECT_TRUE(ModelFactoryRegistry(other).modelFactories().empty());
}
