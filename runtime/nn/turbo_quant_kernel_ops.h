// The TurboQuant kernels: encoding vectors into packed codes and norms, and attention over the
// codes (score, value and flash kernels). Each kernel is a CPU primitive created once per set
// of compile-time constants and kept in a process-wide table under its text key; per-call
// counts travel in a small uint32 "params" input so one kernel serves every length.
//
// Codes of one vector: W = ceil(dim * bits / 32) uint32 words read as one little-endian bit
// string; coordinate d starts at bit d * bits.
#pragma once

#include <mlx/array.h>

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace corlith {

struct TurboFlashPartials {
  mlx::core::array oPartials;  // [Q * numBlocks, dim]
  mlx::core::array mPartials;  // [Q, numBlocks]
  mlx::core::array lPartials;  // [Q, numBlocks]
};

// How `turboFlashAttention` / `turboFlashAttentionCausal` run a call.
struct TurboFlashPlan {
  bool singlePass = false;
  int64_t blockSize = 64;
  int64_t numBlocks = 0;
  int64_t nr0 = 1;
  bool useNR0Kernel = false;
  std::string pass1Kernel;  // or the single-pass kernel
  std::string pass2Kernel;  // empty for the single pass
  std::vector<int64_t> pass1Grid;
};

struct TurboQuantKernelOps {
  enum class Table {
    encode,
    quantizePack,
    score,
    value,
    flashPass1,
    flashPass1NR0,
    flashPass2,
    flashSinglePass
  };

  static int64_t packedWidth(int64_t bits, int64_t dim);

  static std::pair<mlx::core::array, mlx::core::array> fusedEncodeWHT(
      const mlx::core::array& input, const mlx::core::array& whtSigns,
      const mlx::core::array& boundaries, const mlx::core::array& codebook, int64_t bits,
      int64_t dim);
  static std::pair<mlx::core::array, mlx::core::array> fusedEncode(
      const mlx::core::array& input, const mlx::core::array& rotation,
      const mlx::core::array& boundaries, const mlx::core::array& codebook, int64_t bits,
      int64_t dim);
  static std::pair<mlx::core::array, mlx::core::array> fusedQuantizePackScaled(
      const mlx::core::array& rotated, const mlx::core::array& rawNorms,
      const mlx::core::array& scale, const mlx::core::array& boundaries,
      const mlx::core::array& codebook, int64_t bits, int64_t dim);

  static mlx::core::array dispatchScoreKernel(const mlx::core::array& queries,
                                              const mlx::core::array& packed,
                                              const mlx::core::array& norms,
                                              const mlx::core::array& codebook, int64_t tokenCount,
                                              int64_t repeatCount, int64_t chunkLength,
                                              int64_t bits, int64_t dim);
  static mlx::core::array dispatchValueKernel(const mlx::core::array& weights,
                                              const mlx::core::array& packed,
                                              const mlx::core::array& norms,
                                              const mlx::core::array& codebook, int64_t tokenCount,
                                              int64_t repeatCount, int64_t chunkLength,
                                              int64_t bits, int64_t dim);

  static mlx::core::array turboFlashAttention(
      const mlx::core::array& rotatedQueries, const mlx::core::array& keyPacked,
      const mlx::core::array& keyNorms, const mlx::core::array& keyCodebook,
      const mlx::core::array& valPacked, const mlx::core::array& valNorms,
      const mlx::core::array& valCodebook, int64_t tokenCount, int64_t repeatCount, int64_t keyBits,
      int64_t valueBits, int64_t dim, const std::optional<mlx::core::array>& valRotation,
      std::optional<int64_t> blockSize = std::nullopt,
      std::optional<bool> singleDispatch = std::nullopt, std::optional<int64_t> nr0 = std::nullopt);
  static mlx::core::array turboFlashAttentionCausal(
      const mlx::core::array& rotatedQueries, const mlx::core::array& keyPacked,
      const mlx::core::array& keyNorms, const mlx::core::array& keyCodebook,
      const mlx::core::array& valPacked, const mlx::core::array& valNorms,
      const mlx::core::array& valCodebook, int64_t tokenCount, int64_t repeatCount, int64_t keyBits,
      int64_t valueBits, int64_t dim, int64_t queryChunkLength, int64_t queryOffset,
      const std::optional<mlx::core::array>& valRotation,
      std::optional<int64_t> blockSize = std::nullopt);
  static mlx::core::array dispatchFlashPass2(const TurboFlashPartials& partials, int64_t dim,
                                             int64_t numBlocks, int64_t totalQ,
                                             const std::optional<mlx::core::array>& valRotation);
  static TurboFlashPartials dispatchFlashPass1RawKeys(const mlx::core::array& queries,
                                                      const mlx::core::array& rawKeys,
                                                      const mlx::core::array& valPacked,
                                                      const mlx::core::array& valNorms,
                                                      const mlx::core::array& valCodebook,
                                                      int64_t tokenCount, int64_t repeatCount,
                                                      int64_t valueBits, int64_t dim);
  static TurboFlashPartials dispatchFlashPass1AffineKeys(
      const mlx::core::array& queries, const mlx::core::array& keyWeights,
      const mlx::core::array& keyScales, const mlx::core::array& keyBiases,
      const mlx::core::array& valPacked, const mlx::core::array& valNorms,
      const mlx::core::array& valCodebook, int64_t tokenCount, int64_t repeatCount,
      int64_t valueBits, int64_t dim, int64_t groupSize);

  // The dispatch decisions, without running anything.
  static TurboFlashPlan planFlashAttention(int64_t queryRows, int64_t tokenCount,
                                           int64_t repeatCount, int64_t keyBits, int64_t valueBits,
                                           int64_t dim, bool withRotation,
                                           std::optional<int64_t> blockSize,
                                           std::optional<bool> singleDispatch,
                                           std::optional<int64_t> nr0);
  static TurboFlashPlan planFlashAttentionCausal(int64_t queryRows, int64_t tokenCount,
                                                 int64_t repeatCount, int64_t keyBits,
                                                 int64_t valueBits, int64_t dim,
                                                 int64_t queryChunkLength, bool withRotation,
                                                 std::optional<int64_t> blockSize);

  // "TURBO_FLASH_NR0", read once per process.
  static std::optional<int64_t> flashNR0Override();
  // The rule applied to that variable's text.
  static std::optional<int64_t> parseFlashNR0(const std::optional<std::string>& text);

  // Kernel names stored in a table so far (sorted), and the kernel names this thread
  // dispatched since it called `startDispatchTrace` (tests only: off by default, so a
  // long-lived generation thread keeps nothing). `stopDispatchTrace` frees the trace.
  static std::vector<std::string> storedKernelNames(Table table);
  static void startDispatchTrace();
  static void stopDispatchTrace();
  static std::vector<std::string> dispatchTrace();
};

}  // namespace corlith
