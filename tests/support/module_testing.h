// Test helpers for model families: parameters of a module tree by name, random weights, the
// largest difference of two arrays, the DecodingError a call throws, what a weight filter keeps
// and how a folder of a model's own parameters loads.
#pragma once

#include <gtest/gtest.h>
#include <mlx/ops.h>
#include <mlx/random.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "models/model_type_table.h"
#include "models/text_model_loading.h"
#include "platform/json/json.h"
#include "runtime/loading/record_decoding.h"
#include "runtime/nn/module.h"
#include "support/model_folder.h"
#include "support/thrown_error.h"

namespace corlith::test_support {

// The shape of a parameter, empty when the tree has none of that name.
inline std::vector<int> shapeOf(const nn::Module& m, const std::string& name) {
  auto params = m.parameterMap();
  auto it = params.find(name);
  if (it == params.end()) return {};
  return std::vector<int>(it->second.shape().begin(), it->second.shape().end());
}

inline bool hasParameter(const nn::Module& m, const std::string& name) {
  return m.parameterMap().count(name) != 0;
}

// Every parameter replaced by a random array of its shape (normal, deviation 0.2).
inline void randomize(nn::Module& m, uint64_t seed) {
  namespace mx = mlx::core;
  auto key = mx::random::key(seed);
  nn::WeightMap w;
  for (const auto& [name, a] : m.parameterMap()) {
    auto [k1, k2] = mx::random::split(key);
    key = k1;
    w.insert_or_assign(
        name, mx::multiply(mx::random::normal(a.shape(), mx::float32, k2), mx::array(0.2f)));
  }
  m.update(w);
}

inline float maxDiff(const mlx::core::array& a, const mlx::core::array& b) {
  return mlx::core::max(mlx::core::abs(mlx::core::subtract(a, b))).item<float>();
}

// The DecodingError `f` throws; a test failure when it throws none.
template <class F>
DecodingError decodingError(F&& f) {
  return thrownError<DecodingError>(std::forward<F>(f), DecodingError::dataCorrupted("", ""));
}

// name -> kept by the model's weight filter; nothing else is kept.
inline void expectFilter(LanguageModel& model,
                         const std::vector<std::pair<std::string, bool>>& cases,
                         const std::string& label) {
  WeightMap w;
  for (const auto& [name, kept] : cases) w.insert_or_assign(name, mlx::core::zeros({1}));
  auto out = model.sanitize(w);
  for (const auto& [name, kept] : cases)
    EXPECT_EQ(out.count(name) != 0, kept) << label << " " << name;
  EXPECT_EQ(out.size(), static_cast<size_t>(std::count_if(cases.begin(), cases.end(),
                                                          [](auto& c) { return c.second; })))
      << label;
}

using ShapedNames = std::vector<std::pair<std::string, std::vector<int>>>;

// Loads a folder of `config` (its "model_type" set to `type`) holding the model's own
// parameters as zeros, without `dropped`, plus `extra` entries: the load's error text, or ""
// when it loads.
inline std::string loadFailure(const std::string& type, const std::string& config,
                               const ShapedNames& extra,
                               const std::vector<std::string>& dropped = {}) {
  namespace mx = mlx::core;
  auto model = LLMTypeRegistry::shared()->createModel(config, type);
  ArrayMap w;
  for (const auto& [name, a] : model->parameterMap()) w.emplace(name, mx::zeros(a.shape()));
  for (const auto& name : dropped) w.erase(name);
  for (const auto& [name, shape] : extra)
    w.insert_or_assign(name, mx::zeros(mx::Shape(shape.begin(), shape.end())));
  ScratchFolder scratch;
  auto folder = scratch / "m";
  std::filesystem::create_directories(folder);
  writeModelFolder(folder, w);
  auto json = parseJSON(config).asObject();
  json.set("model_type", type);
  writeText(folder / "config.json", writeJSON(json));
  try {
    loadTextModel(folder);
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

}  // namespace corlith::test_support
