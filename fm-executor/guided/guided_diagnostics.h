// What a guided run leaves for observers: per-step mask snapshots for the log and a recorder a
// caller binds to its task around the run.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace corlith {

struct MaskSnapshot {
  int64_t token = 0;
  bool isStop = false;
  std::string maskHash = "nil";

  std::string summary() const;
  // 64-bit FNV-1a over the words that cover vocabSize ids, least significant byte first.
  static std::string computeHash(const std::vector<int32_t>& mask, int vocabSize);
};

class GuidedGenerationDiagnosticSink {
 public:
  explicit GuidedGenerationDiagnosticSink(std::optional<int> cancelAfterEmitCount = std::nullopt,
                                          bool cancelOnToolReasoningClose = false)
      : cancelAfterEmitCount_(cancelAfterEmitCount),
        cancelOnToolReasoningClose_(cancelOnToolReasoningClose) {}

  void recordSampledToken(int id) { sampledTokenIDs_.push_back(id); }
  void recordFastForwardToken(int id) { fastForwardTokenIDs_.push_back(id); }
  void recordTermination(bool grammarTerminated, int64_t generatedTokenCount) {
    grammarTerminated_ = grammarTerminated;
    generatedTokenCount_ = generatedTokenCount;
  }
  void recordBuffer(std::string buffer, bool incompleteOutput) {
    finalBuffer_ = std::move(buffer);
    incompleteOutput_ = incompleteOutput;
  }
  void recordParse(bool parsedAsToolCall, std::optional<std::string> parsedName) {
    parsedAsToolCall_ = parsedAsToolCall;
    parsedName_ = std::move(parsedName);
  }
  // Both cancel the task bound with the sink's scope when their condition is met.
  void recordEmit();
  void recordToolReasoningClose();

  const std::vector<int>& sampledTokenIDs() const { return sampledTokenIDs_; }
  const std::vector<int>& fastForwardTokenIDs() const { return fastForwardTokenIDs_; }
  bool grammarTerminated() const { return grammarTerminated_; }
  int64_t generatedTokenCount() const { return generatedTokenCount_; }
  const std::optional<std::string>& finalBuffer() const { return finalBuffer_; }
  bool incompleteOutput() const { return incompleteOutput_; }
  std::optional<bool> parsedAsToolCall() const { return parsedAsToolCall_; }
  const std::optional<std::string>& parsedName() const { return parsedName_; }
  int emitCount() const { return emitCount_; }
  int toolReasoningCloseCount() const { return toolReasoningCloseCount_; }

  // The sink bound to the calling thread's task, if any.
  static std::shared_ptr<GuidedGenerationDiagnosticSink> current();
  // Binds a sink (and the task's stop source, which its cancelling records use) for a scope.
  class Scope {
   public:
    explicit Scope(std::shared_ptr<GuidedGenerationDiagnosticSink> sink);
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    std::shared_ptr<GuidedGenerationDiagnosticSink> previous_;
  };
  // What a cancelling record calls; set by the task that installs the sink.
  std::function<void()>* cancelTask = nullptr;

 private:
  void cancel() {
    if (cancelTask && *cancelTask) (*cancelTask)();
  }
  std::vector<int> sampledTokenIDs_;
  std::vector<int> fastForwardTokenIDs_;
  bool grammarTerminated_ = false;
  int64_t generatedTokenCount_ = 0;
  std::optional<std::string> finalBuffer_;
  bool incompleteOutput_ = false;
  std::optional<bool> parsedAsToolCall_;
  std::optional<std::string> parsedName_;
  int emitCount_ = 0;
  int toolReasoningCloseCount_ = 0;
  std::optional<int> cancelAfterEmitCount_;
  bool cancelOnToolReasoningClose_;
};

}  // namespace corlith
