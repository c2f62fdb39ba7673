#include "runtime/loading/model_evaluation_lock.h"

#include <mutex>
#include <unordered_map>

namespace corlith {

std::shared_ptr<ModelEvaluationLock> ModelEvaluationLock::forModel(const LanguageModel& model) {
  // Weak entries: a lock lives as long as someone holds it. Should a freed model's address be
  // reused while its lock is still held, the new model shares that lock, which only adds waiting.
  static std::mutex tableMutex;
  static std::unordered_map<const void*, std::weak_ptr<ModelEvaluationLock>> table;

  std::lock_guard guard(tableMutex);
  for (auto it = table.begin(); it != table.end();) {
    if (it->second.expired())
      it = table.erase(it);
    else
      ++it;
  }
  auto& entry = table[&model];
  if (auto existing = entry.lock()) return existing;
  auto made = std::make_shared<ModelEvaluationLock>();
  entry = made;
  return made;
}

}  // namespace corlith
