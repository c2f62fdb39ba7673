// Training data files, the batch iterator, the masked loss and the evaluation.
#include "runtime/adapters/lora_data.h"

#include <gtest/gtest.h>
#include <mlx/ops.h>
#include <mlx/transforms.h>

#include <set>

#include "lora_test_support.h"
#include "platform/json/json.h"
#include "platform/log/log.h"
#include "runtime/adapters/lora_batch_iterator.h"
#include "runtime/adapters/lora_train.h"
#include "runtime/adapters/lora_training_error.h"
#include "runtime/loading/record_decoding.h"

namespace corlith {
namespace {

namespace mx = mlx::core;

// Follows training text from file to loss: loadLoRAData reads the texts, LoRABatchIterator pads
// them into inputs, targets and lengths, LoRATrain::loss masks by those lengths, and evaluate
// averages over batches. ByteTokenizer puts a 1 before one token per byte, so expected ids can be
// written as characters. Arrays are compared through ints, which makes them contiguous and
// evaluates them before copying, since MLX arrays are lazy and a slice may have gaps in memory.
std::vector<int> ints(const mx::array& a) {
  auto c = mx::contiguous(mx::astype(a, mx::int32));
  mx::eval(c);
  return std::vector<int>(c.data<int32_t>(), c.data<int32_t>() + c.size());
}

// In JSON-lines files blank lines, objects without a text and null texts are skipped, and so is
// the indented line holding "c". In text files empty lines are dropped but a line of spaces is
// kept, and U+2028 and U+0085 end a line just as CRLF does.
TEST(LoRAData, ReadsJSONLinesAndTextFiles) {
  test_support::ScratchFolder scratch;
  struct Case {
    std::string file, content;
    std::vector<std::string> texts;
  } cases[] = {
      {"a.jsonl", "{\"text\": \"a\"}\n\n{\"prompt\": \"b\"}\n  {\"text\": \"c\"}\n", {"a"}},
      {"b.jsonl",
       "{\"text\": \"x\", \"n\": 1}\r\n{\"text\": null}\r\n{\"text\": \"y\"}",
       {"x", "y"}},
      {"c.txt", "one\r\ntwo\r\n\r\n   \nthree", {"one", "two", "   ", "three"}},
      {"d.txt", "one\ntwo\n\n   \nthree\n", {"one", "two", "   ", "three"}},
      {"e.txt", "p\xE2\x80\xA8q\xC2\x85r", {"p", "q", "r"}},
  };
  for (const auto& c : cases) {
    test_support::writeText(scratch / c.file, c.content);
    EXPECT_EQ(loadLoRAData(scratch / c.file), c.texts) << c.file;
  }
  // Both files of one set: the JSON-lines file wins.
  test_support::writeText(scratch / "train.jsonl", "{\"text\": \"from jsonl\"}\n");
  test_support::writeText(scratch / "train.txt", "from txt\n");
  EXPECT_EQ(loadLoRAData(scratch.path(), "train"), (std::vector<std::string>{"from jsonl"}));
  // No c.jsonl exists, so the lookup falls back to c.txt and its four lines.
  EXPECT_EQ(loadLoRAData(scratch.path(), "c").size(), 4u);

  test_support::writeText(scratch / "broken.jsonl", "{\n");
  EXPECT_THROW(loadLoRAData(scratch / "broken.jsonl"), JSONError);
  // A number is an error, whereas the null in b.jsonl was merely skipped.
  test_support::writeText(scratch / "typed.jsonl", "{\"text\": 3}\n");
  EXPECT_THROW(loadLoRAData(scratch / "typed.jsonl"), DecodingError);
  try {
    loadLoRAData(scratch / "data.csv");
    // Reached only if nothing was thrown; without it a load that succeeds would pass unnoticed.
    FAIL();
  } catch (const LoRADataError& e) {
    EXPECT_EQ(e.message(),
              "Unable to load data file, unknown type: file://" + (scratch / "data.csv").string());
  }
}

TEST(LoRAData, AMissingSetNamesTheFolderPercentEncoded) {
  test_support::ScratchFolder scratch;
  auto folder = scratch / "my data";
  std::filesystem::create_directories(folder);
  try {
    loadLoRAData(folder, "train");
    FAIL();
  } catch (const LoRADataError& e) {
    EXPECT_EQ(e.caseName(), "fileNotFound");
    // Only the space is expected in encoded form; the scratch path is compared as it is, so it
    // must hold no characters that need encoding.
    EXPECT_EQ(e.message(), "Could not find data file 'train' in directory '" +
                               scratch.path().string() + "/my%20data'.");
  }
}

// Lengths cycle through 1, 2 and 3 while the letter moves on, so the first byte identifies a text:
// index 4 gives "ee". Letters last up to n = 26.
std::vector<std::string> texts(int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i)
    out.push_back(std::string(static_cast<size_t>(i % 3 + 1), static_cast<char>('a' + i)));
  return out;
}

TEST(LoRABatchIterator, BatchesInEvaluationAndTrainingOrder) {
  auto tokenizer = std::make_shared<lora_test::ByteTokenizer>();
  LoRABatchIterator evaluation(texts(10), 4, tokenizer, false);
  std::vector<int> sizes;
  std::vector<int> firstTokens;
  while (auto b = evaluation.next()) {
    sizes.push_back(b->inputs.shape(0));
    // Targets start one token after the leading 1, so their first column holds each text's first
    // byte and shows the order of the batch.
    for (int t : ints(mx::slice(b->targets, {0, 0}, {b->targets.shape(0), 1})))
      firstTokens.push_back(t);
  }
  EXPECT_EQ(sizes, (std::vector<int>{4, 4, 2}));
  EXPECT_EQ(firstTokens, (std::vector<int>{'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j'}));

  LoRABatchIterator training(texts(10), 4, tokenizer, true);
  sizes.clear();
  // Training doesn't end after a pass: the fourth batch starts the next one, and the short batch
  // of 2 is kept, not topped up.
  for (int i = 0; i < 6; ++i) sizes.push_back(training.next()->inputs.shape(0));
  EXPECT_EQ(sizes, (std::vector<int>{4, 4, 2, 4, 4, 2}));

  // Three texts, batch size 4: every batch holds all three, in shuffled orders.
  LoRABatchIterator small(texts(3), 4, tokenizer, true);
  std::set<std::vector<int>> orders;
  // Three texts have six orders, so 40 shuffled batches in one and the same order are practically
  // impossible.
  for (int i = 0; i < 40; ++i) {
    auto b = small.next();
    ASSERT_EQ(b->inputs.shape(0), 3);
    orders.insert(ints(mx::slice(b->targets, {0, 0}, {3, 1})));
  }
  EXPECT_GT(orders.size(), 1u);

  EXPECT_THROW(LoRABatchIterator(texts(3), 0, tokenizer, false), LoRATrainingError);
  // Training never runs out of batches, so it can't start from an empty set; evaluation accepts
  // one and ends at once, as the next check shows.
  EXPECT_THROW(LoRABatchIterator({}, 4, tokenizer, true), LoRATrainingError);
  EXPECT_FALSE(LoRABatchIterator({}, 4, tokenizer, false).next());
}

TEST(LoRABatchIterator, PadsOnTheRightAndAnnouncesLongTexts) {
  auto tokenizer = std::make_shared<lora_test::ByteTokenizer>();
  // The texts become 3 and 5 tokens and are padded to 5. Inputs take columns 0 to 3 and targets
  // columns 1 to 4, while lengths keep the full counts, leading token included.
  LoRABatchIterator iterator({"ab", "cdef"}, 4, tokenizer, false);
  auto b = iterator.next();
  EXPECT_EQ(b->inputs.shape(), (mx::Shape{2, 4}));
  EXPECT_EQ(ints(b->inputs), (std::vector<int>{1, 'a', 'b', 0, 1, 'c', 'd', 'e'}));
  EXPECT_EQ(ints(b->targets), (std::vector<int>{'a', 'b', 0, 0, 'c', 'd', 'e', 'f'}));
  EXPECT_EQ(ints(b->lengths), (std::vector<int>{3, 5}));

  std::vector<std::string> notices;
  log::setNoticeSink([&](std::string_view t) { notices.emplace_back(t); });
  // With the added special token: 2048 and 2049 tokens.
  LoRABatchIterator exact({std::string(2047, 'x')}, 1, tokenizer, false);
  exact.next();
  EXPECT_TRUE(notices.empty());
  LoRABatchIterator longer({std::string(2048, 'x')}, 1, tokenizer, false);
  longer.next();
  // The sink holds a reference to the local notices, so it must be removed before the vector goes
  // out of scope.
  log::setNoticeSink(nullptr);
  EXPECT_EQ(notices,
            (std::vector<std::string>{"[WARNING] Some sequences are longer than 2048 tokens.\n"
                                      "Consider pre-splitting your data to save memory."}));
}

TEST(LoRALoss, CountsFullLengthsAndMatchesPyTorch) {
  test_support::ScratchFolder scratch;
  auto model = lora_test::tinyModel("qwen3_untied", false, scratch);
  auto oracle = readJSON5File(lora_test::dataFolder() / "qwen3_loss.json");
  // Two rows of 5, zero-padded: token j of text i goes to i * 5 + j. The oracle may hold at most
  // two texts of at most 5 tokens, or the write leaves the buffer.
  std::vector<int> padded(10, 0);
  std::vector<int> lengths;
  for (size_t i = 0; i < oracle["texts"].size(); ++i) {
    const auto& t = oracle["texts"][i];
    lengths.push_back(static_cast<int>(t.size()));
    for (size_t j = 0; j < t.size(); ++j) padded[i * 5 + j] = static_cast<int>(t[j].asInt());
  }
  auto all = mx::array(padded.data(), {2, 5}, mx::int32);
  // The same one-token shift the iterator makes. The shorter text counts 3 positions, the last
  // with a padding target, and the longer one is capped at the 4 columns: 3 + 4 = 7.
  auto [loss, tokens] =
      LoRATrain::loss(*model, mx::slice(all, {0, 0}, {2, 4}), mx::slice(all, {0, 1}, {2, 5}),
                      mx::array(lengths.data(), {2}, mx::int32));
  // Texts of 3 and 5 tokens: positions 0...2 and 0...3.
  EXPECT_EQ(tokens.item<int32_t>(), 7);
  EXPECT_EQ(oracle["tokens"].asInt(), 7);
  EXPECT_NEAR(loss.item<float>(), oracle["loss"].asDouble(), 1e-4);
}

TEST(LoRAEvaluate, WeightsByTokensAndRestoresTheTrainingFlag) {
  test_support::ScratchFolder scratch;
  auto model = lora_test::tinyModel("qwen3_untied", true, scratch);
  auto tokenizer = std::make_shared<lora_test::ByteTokenizer>();
  std::vector<std::pair<float, int>> seen;
  // Starts as true so that the check below fails if the loss function is never called.
  bool trainingDuringCall = true;
  LoRATrain::LossFunction recording = [&](LanguageModel& m, const mx::array& i, const mx::array& t,
                                          const mx::array& l) {
    trainingDuringCall = m.training();
    auto result = LoRATrain::loss(m, i, t, l);
    seen.emplace_back(result.first.item<float>(), result.second.item<int32_t>());
    return result;
  };
  model->train(true);
  // Batches of 4, two at most, so the last two of the ten texts stay unread.
  float value = LoRATrain::evaluate(*model, texts(10), recording, tokenizer, 4, 2);
  EXPECT_TRUE(model->training());
  EXPECT_FALSE(trainingDuringCall);
  ASSERT_EQ(seen.size(), 2u);  // the first 8 texts
  // The batches count 10 and 11 tokens, the second from lengths 3, 4, 2 and 3, so each mean loss
  // is weighted by its own count.
  float expected = (seen[0].first * seen[0].second + seen[1].first * seen[1].second) /
                   static_cast<float>(seen[0].second + seen[1].second);
  EXPECT_NEAR(value, expected, 1e-5);
  EXPECT_EQ(seen[0].second, 2 + 3 + 3 + 2);  // lengths 2, 3, 4, 2: three positions at most

  model->train(false);
  // Without texts there are no tokens to divide by, and the result is NaN, not an exception. The
  // flag was false before and must stay so, which shows that evaluation restores the earlier mode
  // instead of switching training on.
  EXPECT_TRUE(std::isnan(LoRATrain::evaluate(*model, {}, LoRATrain::loss, tokenizer, 4, 0)));
  EXPECT_FALSE(model->training());
}

}  // namespace
}  // namespace corlith
