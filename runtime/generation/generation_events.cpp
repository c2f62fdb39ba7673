/*
 * Names stop reasons, computes cache reuse, formats the final statistics and gathers streamed
 * events into lists. The summary draws its rates from the record's counts and times, and
 * formatNumber copes with the infinite or NaN values that zero times produce.
 */
#include "runtime/generation/generation_events.h"

#include <cmath>
#include <iomanip>
#include <locale>
#include <sstream>

namespace corlith {

const char* stopReasonName(GenerateStopReason reason) {
  switch (reason) {
    case GenerateStopReason::stop:
      return "stop";
    case GenerateStopReason::length:
      return "length";
    case GenerateStopReason::cancelled:
      return "cancelled";
  }
  return "?";
}

double GenerateCompletionInfo::cacheEfficiency() const {
  int64_t total = totalPromptTokenCount();
  // Avoids dividing by zero for an empty prompt. With 25 processed and 75 cached tokens the result
  // is 75 / 100 = 0.75.
  if (total < 1) return 0;
  return static_cast<double>(cachedPromptTokenCount) / static_cast<double>(total);
}

namespace {
// A locale-aware decimal with up to three fraction digits.
std::string formatNumber(double v) {
  std::ostringstream s;
  s.imbue(std::locale());
  if (std::isfinite(v)) {
    s << std::fixed << std::setprecision(3) << v;
    std::string out = s.str();
    // Trim trailing zeros of the fraction, as a default number format does.
    char dp = std::use_facet<std::numpunct<char>>(std::locale()).decimal_point();
    auto pos = out.find(dp);
    // 12.500 becomes 12.5, and 3.000 loses its zeros and then the bare decimal point to become 3.
    // Trimming stops at the point, so the zeros of 100 survive.
    if (pos != std::string::npos) {
      while (!out.empty() && out.back() == '0') out.pop_back();
      if (!out.empty() && out.back() == dp) out.pop_back();
    }
    return out;
  }
  // Reached for a rate over zero seconds: 0 tokens give NaN, more give plus infinity, whose sign
  // is written as UTF-8 bytes.
  if (std::isnan(v)) return "NaN";
  return v > 0 ? "+\xE2\x88\x9E" : "-\xE2\x88\x9E";
}
}  // namespace

std::string GenerateCompletionInfo::summary() const {
  std::string out = "Prompt:     " + std::to_string(promptTokenCount) + " tokens, " +
                    formatNumber(promptTokensPerSecond()) + " tokens/s, " +
                    formatNumber(promptTime) + "s";
  out += "\nGeneration: " + std::to_string(generationTokenCount) + " tokens, " +
         formatNumber(tokensPerSecond()) + " tokens/s, " + formatNumber(generateTime) + "s";
  // promptTokenCount excludes the reused tokens, so the total is the sum of both: 25 processed and
  // 75 cached print as 75/100 and 75%. lround rounds to the nearest whole percent, so 2 of 3 shows
  // 67%.
  if (cachedPromptTokenCount > 0) {
    long percent = std::lround(cacheEfficiency() * 100.0);
    out += "\nCache:      " + std::to_string(cachedPromptTokenCount) + "/" +
           std::to_string(totalPromptTokenCount()) + " prompt tokens reused, " +
           std::to_string(percent) + "% efficiency";
  }
  return out;
}

// A missing list starts a new one. The list is taken by value and moved through, so a caller that
// moves it in can fold a stream, in arrival order, without copying earlier events.
std::vector<Generation> Generation::collect(std::optional<std::vector<Generation>> list,
                                            Generation event) {
  std::vector<Generation> out = list ? std::move(*list) : std::vector<Generation>{};
  out.push_back(std::move(event));
  return out;
}

std::vector<TokenGeneration> TokenGeneration::collect(
    std::optional<std::vector<TokenGeneration>> list, TokenGeneration event) {
  std::vector<TokenGeneration> out = list ? std::move(*list) : std::vector<TokenGeneration>{};
  out.push_back(std::move(event));
  return out;
}

}  // namespace corlith
