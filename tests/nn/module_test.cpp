// The module tree: declarations, dotted names, verified update, replacement, freezing.
#include "runtime/nn/module.h"

#include <gtest/gtest.h>
#include <mlx/mlx.h>

#include <utility>

#include "runtime/nn/embedding.h"
#include "runtime/nn/linear.h"
#include "runtime/nn/normalization.h"
#include "runtime/nn/parameter_tree.h"
#include "support/thrown_error.h"

namespace corlith::module_test {

namespace mx = mlx::core;
using namespace corlith::nn;

namespace {

// The linear weight has shape {4, 8}, outputs first, and the norm matches its 4 outputs. The error
// messages expected below quote these shapes.
struct Block : Module {
  std::shared_ptr<Linear> qProj;
  std::shared_ptr<RMSNorm> norm;
  Block() {
    registerModule("q_proj", qProj, std::make_shared<Linear>(8, 4, false));
    registerModule("norm", norm, std::make_shared<RMSNorm>(4));
  }
};

// Registering the list before filling it works because the tree refers to the vector itself and
// sees later additions.
struct Inner : Module {
  std::shared_ptr<Embedding> embedTokens;
  std::vector<std::shared_ptr<Block>> layers;
  Inner() {
    registerModule("embed_tokens", embedTokens, std::make_shared<Embedding>(10, 8));
    registerModuleList("layers", layers);
    for (int i = 0; i < 2; ++i) layers.push_back(std::make_shared<Block>());
  }
};

struct Tiny : Module {
  std::shared_ptr<Inner> model;
  std::shared_ptr<Linear> lmHead;  // absent: tied
  std::optional<mx::array> scale;
  Tiny() {
    registerModule("model", model, std::make_shared<Inner>());
    // Registers the slot without a module. While empty it adds no names to the tree, but it can
    // still be filled later through replaceModule.
    registerModule("lm_head", lmHead);
    registerParameter("scale", scale);
  }
};

// Keeps the order of the input, so tests can compare the order of names as well as the names.
std::vector<std::string> names(const NamedArrays& a) {
  std::vector<std::string> out;
  for (auto& [k, _] : a) out.push_back(k);
  return out;
}

template <class F>
ModuleError captureError(F&& f) {
  return test_support::thrownError<ModuleError>(std::forward<F>(f),
                                                ModuleError::moduleNotFound("<none>"));
}

}  // namespace

TEST(Module, FlattensDottedNamesInDeclarationOrder) {
  Tiny t;
  EXPECT_EQ(names(t.parameters()),
            (std::vector<std::string>{"model.embed_tokens.weight", "model.layers.0.q_proj.weight",
                                      "model.layers.0.norm.weight", "model.layers.1.q_proj.weight",
                                      "model.layers.1.norm.weight"}));
  t.scale = mx::array(2.0f);  // an optional parameter appears once set
  // scale was registered after the child modules yet is listed first: a module's own parameters
  // come before those of its children.
  EXPECT_EQ(t.parameters().front().first, "scale");

  std::vector<std::string> leaves;
  for (auto& [p, _] : t.leafModules()) leaves.push_back(p);
  EXPECT_EQ(leaves, (std::vector<std::string>{"model.embed_tokens", "model.layers.0.q_proj",
                                              "model.layers.0.norm", "model.layers.1.q_proj",
                                              "model.layers.1.norm"}));
  // The root, the list itself and the empty lm_head slot are not counted.
  EXPECT_EQ(t.namedModules().size(), 8u);  // model, embed, 2 blocks, 4 leaves
  EXPECT_EQ(t.moduleAt("model.layers.1.norm").get(), t.model->layers[1]->norm.get());
  // An index past the end, a list and an empty slot each give a null pointer instead of an error,
  // so callers must check the result.
  EXPECT_EQ(t.moduleAt("model.layers.2"), nullptr);
  EXPECT_EQ(t.moduleAt("model.layers"), nullptr);
  EXPECT_EQ(t.moduleAt("lm_head"), nullptr);
  EXPECT_EQ(t.model->layers[0]->typeName(), "Block");
}

TEST(Module, UpdateWritesEveryParameter) {
  Tiny t;
  WeightMap w;
  // The model starts as float32 and receives bfloat16 of the same shapes. The update must accept
  // this, because only the kind of type has to match.
  for (auto& [k, v] : t.parameters())
    w.insert_or_assign(k, mx::full(v.shape(), 0.5f, mx::bfloat16));
  t.update(w);
  EXPECT_EQ(t.model->layers[1]->qProj->weight.dtype(), mx::bfloat16);  // dtype kept as stored
  EXPECT_TRUE(mx::all(mx::equal(t.model->layers[1]->qProj->weight, mx::array(0.5f))).item<bool>());
}

TEST(Module, UpdateFailuresNameTheKeyAndWriteNothing) {
  struct Case {
    const char* what;
    std::function<void(WeightMap&)> change;
    const char* caseName;
    const char* message;
  };
  // Each case spoils one entry of a valid map, so exactly one check can fail and the full message
  // can be compared.
  std::vector<Case> cases = {
      {"missing", [](WeightMap& w) { w.erase("model.layers.1.norm.weight"); }, "keyNotFound",
       "Key model.layers.1.norm.weight not found in the weights"},
      {"extra",
       [](WeightMap& w) { w.insert_or_assign("model.layers.0.k_proj.weight", mx::zeros({2})); },
       "unhandledKeys", "Unhandled keys: model.layers.0.k_proj.weight"},
      {"shape",
       [](WeightMap& w) {
         w.insert_or_assign("model.layers.0.q_proj.weight", mx::zeros({4, 9}));
       },
       "mismatchedShape",
       "Mismatched parameter model.layers.0.q_proj.weight shape. Actual [4, 9], expected [4, 8]"},
      {"kind",
       [](WeightMap& w) {
         // The shape is right and only the type is wrong: integers for a floating-point parameter
         // are refused, while another floating-point width is accepted.
         w.insert_or_assign("model.embed_tokens.weight", mx::zeros({10, 8}, mx::uint32));
       },
       "mismatchedDtype",
       "Mismatched parameter model.embed_tokens.weight type. Actual uint32, expected float32"},
  };
  for (const auto& c : cases) {
    Tiny t;
    // Copying an array shares its identity, so comparing ids afterwards reveals any write, even
    // one that stored equal values.
    auto before = t.model->layers[0]->qProj->weight;
    WeightMap w;
    for (auto& [k, v] : t.parameters()) w.insert_or_assign(k, mx::zeros(v.shape(), v.dtype()));
    c.change(w);
    auto e = captureError([&] { t.update(w); });
    EXPECT_EQ(e.caseName(), c.caseName) << c.what;
    EXPECT_EQ(e.message(), c.message) << c.what;
    // In all cases but the shape one, the map holds a valid value for this parameter. Writing
    // entries while still checking them would have changed its id, so verification has to finish
    // first.
    EXPECT_EQ(t.model->layers[0]->qProj->weight.id(), before.id()) << c.what;
  }
  // Partial updates are allowed when asked for.
  Tiny t;
  // Only the middle flag is off, which lifts the demand that each model parameter has an entry.
  // The other checks stay on.
  t.update(WeightMap{{"model.layers.0.norm.weight", mx::zeros({4})}},
           UpdateVerification{true, false, true});
  EXPECT_EQ(mx::sum(t.model->layers[0]->norm->weight).item<float>(), 0.0f);
}

TEST(Module, ReplaceModuleChecksTheSlotType) {
  Tiny t;
  // The replacement has a bias and the original does not. Only the module's type has to fit the
  // slot, not its set of parameters.
  auto replacement = std::make_shared<Linear>(8, 4, true);
  t.replaceModule("model.layers.1.q_proj", replacement);
  EXPECT_EQ(t.model->layers[1]->qProj, replacement);
  auto block = std::make_shared<Block>();
  // A list element can be replaced as a whole, and the change shows up in the member vector.
  t.replaceModule("model.layers.0", block);
  EXPECT_EQ(t.model->layers[0], block);
  t.replaceModule("lm_head", std::make_shared<Linear>(8, 10, false));  // fills an empty slot
  ASSERT_TRUE(t.lmHead);

  // The width of 4 would fit, so the refusal rests on the type alone.
  auto wrong =
      captureError([&] { t.replaceModule("model.layers.0.norm", std::make_shared<Linear>(4, 4)); });
  EXPECT_EQ(wrong.caseName(), "incompatibleModule");
  EXPECT_EQ(wrong.message(), "Module at model.layers.0.norm must be a RMSNorm");
  // An index beyond the two blocks, an unknown name and an index that is not a number all end in
  // the same error.
  for (const char* path : {"model.layers.5", "model.nothing", "model.layers.x"}) {
    auto missing = captureError([&] { t.replaceModule(path, block); });
    EXPECT_EQ(missing.caseName(), "moduleNotFound") << path;
  }
}

TEST(Module, TrainingFlagAndFreezing) {
  Tiny t;
  EXPECT_TRUE(t.model->layers[1]->norm->training());
  t.train(false);
  EXPECT_FALSE(t.model->layers[1]->norm->training());

  t.freeze();
  EXPECT_TRUE(t.trainableParameters().empty());
  // Unfreezing reaches only the subtree it is called on, so the rest of the model stays frozen.
  t.model->layers[1]->unfreeze();
  EXPECT_EQ(
      names(t.trainableParameters()),
      (std::vector<std::string>{"model.layers.1.q_proj.weight", "model.layers.1.norm.weight"}));
  t.unfreeze();
  // Freezes by parameter name at every depth. The bias added next does not carry that name, so it
  // is the one trainable parameter.
  t.freeze(true, std::vector<std::string>{"weight"});
  t.model->layers[0]->qProj->bias = mx::zeros({4});
  EXPECT_EQ(names(t.trainableParameters()),
            (std::vector<std::string>{"model.layers.0.q_proj.bias"}));
}

TEST(Module, UnflattenAndFlattenRoundTrip) {
  Tiny t;
  auto flat = t.parameterMap();
  // Splits the dotted names into nested nodes. find() then takes a dotted path and returns null
  // where no node exists.
  auto tree = unflatten(flat);
  ASSERT_NE(tree.find("model.layers.1"), nullptr);
  EXPECT_EQ(tree.find("model.layers.1")->children.size(), 2u);  // q_proj, norm
  EXPECT_EQ(tree.find("model.layers.2"), nullptr);
  // Names come out relative to the node passed in, with the given prefix in front, so the original
  // path does not appear.
  auto layer = flatten(*tree.find("model.layers.1"), "x");
  EXPECT_EQ(layer.count("x.q_proj.weight"), 1u);
  EXPECT_EQ(layer.size(), 2u);
  auto back = flatten(tree);
  EXPECT_EQ(back.size(), flat.size());
  // Equal ids show that the arrays themselves pass through both conversions. With the equal sizes
  // above, finding each key also proves that both maps have the same keys.
  for (auto& [k, v] : flat) EXPECT_EQ(back.at(k).id(), v.id()) << k;
}

}  // namespace corlith::module_test
