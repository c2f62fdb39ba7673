#include "runtime/nn/evaluation_headroom.h"

#include <mlx/memory.h>

#include <algorithm>
#include <mutex>

#include "runtime/nn/freed_pages.h"

namespace corlith::nn {

namespace {
std::mutex scopeMutex;
int openScopes = 0;
std::size_t limitBefore = 0;
}  // namespace

EvaluationHeadroom::EvaluationHeadroom(std::size_t headroom) {
  // A prompt's chunks free and allocate the same large activations again and again.
  returnFreedPagesLazily();
  std::lock_guard lock(scopeMutex);
  const std::size_t wanted = mlx::core::get_active_memory() + headroom;
  const std::size_t current = mlx::core::get_memory_limit();
  if (openScopes++ == 0) limitBefore = current;
  if (wanted < current) mlx::core::set_memory_limit(wanted);
}

EvaluationHeadroom::~EvaluationHeadroom() {
  std::lock_guard lock(scopeMutex);
  if (--openScopes == 0) mlx::core::set_memory_limit(limitBefore);
}

}  // namespace corlith::nn
