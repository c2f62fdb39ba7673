/*
 * Checks that a chain of logit processors runs front to back with each member fed the previous
 * one's output, and that copying the chain also copies its members. The recording processors write
 * to one log owned by the test, so calls made to different members end up in a single ordered
 * list.
 */
#include "fm-executor/guided/composite_logit_processor.h"

#include <gtest/gtest.h>
#include <mlx/mlx.h>

#include <string>
#include <vector>

namespace corlith {
namespace {

namespace mx = mlx::core;

// Records every call in a shared log and scales the logits by its factor.
struct Recorder : LogitProcessor {
  std::string name;
  float factor;
  // Not owned; the log must outlive the recorder and its copies, which share the pointer.
  std::vector<std::string>* log;
  int sampled = 0;
  Recorder(std::string n, float f, std::vector<std::string>* l)
      : name(std::move(n)), factor(f), log(l) {}
  void prompt(const mx::array&) override { log->push_back(name + ".prompt"); }
  mx::array process(const mx::array& logits) override {
    log->push_back(name + ".process");
    // The added 1 makes the order show in the result: scaling alone would give 60 either way,
    // whereas here b before a would give (3 * 10 + 1) * 2 + 1 = 63.
    return mx::add(mx::multiply(logits, mx::array(factor)), mx::array(1.0f));
  }
  void didSample(const mx::array&) override {
    ++sampled;
    log->push_back(name + ".didSample");
  }
  std::unique_ptr<LogitProcessor> copy() const override {
    return std::make_unique<Recorder>(*this);
  }
};

float only(const mx::array& a) {
  auto e = mx::astype(a, mx::float32);
  // MLX arrays are lazy, so the buffer can be read only after evaluation.
  mx::eval(e);
  return e.data<float>()[0];
}

TEST(CompositeLogitProcessor, CallsEveryProcessorInOrder) {
  std::vector<std::string> log;
  std::vector<std::unique_ptr<LogitProcessor>> chain;
  chain.push_back(std::make_unique<Recorder>("a", 2.0f, &log));
  chain.push_back(std::make_unique<Recorder>("b", 10.0f, &log));
  CompositeLogitProcessor composite(std::move(chain));

  composite.prompt(mx::array({1, 2}, mx::int32));
  // (3 * 2 + 1) * 10 + 1: b sees a's output.
  EXPECT_EQ(only(composite.process(mx::array({3.0f}, {1, 1}))), 71.0f);
  composite.didSample(mx::array({5}, mx::int32));
  EXPECT_EQ(log, (std::vector<std::string>{"a.prompt", "b.prompt", "a.process", "b.process",
                                           "a.didSample", "b.didSample"}));

  // A copy holds copies: sampling through it leaves the original's members alone.
  auto copied = composite.copy();
  copied->didSample(mx::array({6}, mx::int32));
  EXPECT_EQ(static_cast<Recorder&>(*composite.processors()[0]).sampled, 1);
  auto& copiedChain = static_cast<CompositeLogitProcessor&>(*copied);
  ASSERT_EQ(copiedChain.processors().size(), 2u);
  // The copy took over a count of 1 and raised its own to 2.
  EXPECT_EQ(static_cast<Recorder&>(*copiedChain.processors()[0]).sampled, 2);
  EXPECT_EQ(static_cast<Recorder&>(*copiedChain.processors()[1]).name, "b");
}

TEST(CompositeLogitProcessor, EmptyChainReturnsTheLogitsUnchanged) {
  CompositeLogitProcessor composite({});
  EXPECT_EQ(only(composite.process(mx::array({4.5f}, {1, 1}))), 4.5f);
  EXPECT_TRUE(static_cast<CompositeLogitProcessor&>(*composite.copy()).processors().empty());
}

}  // namespace
}  // namespace corlith
