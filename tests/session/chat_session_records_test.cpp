// The session's records: its error texts, the draft-model configuration, the conversation
// record rule and the plan check of a realized cache.
#include <gtest/gtest.h>

#include "platform/json/json.h"
#include "runtime/cache/config/kv_cache_plan.h"
#include "runtime/cache/config/kv_cache_storage.h"
#include "runtime/input/chat_session_error.h"
#include "runtime/input/chat_session_speculative_decoding.h"
#include "runtime/input/chat_session_state.h"
#include "runtime/input/model_container.h"
#include "runtime/loading/language_model.h"
#include "session_support.h"

namespace corlith {
namespace {

using session_test::thrown;

// Pins down the value-level rules a chat session relies on, without running a turn. The helpers
// `said` and `refused` build finished generations and refused calls, which the ConversationRecord
// tests pass through `shouldRecord` and `record` to see what enters the history and the token
// lists. The last test compares the plan stored with realized caches against a requested one.
// Failures are caught with `thrown`, so that the payload of the exception can be checked as well
// as its type.
TEST(ChatSessionError, ExactTexts) {
  KVCacheConfiguration bounded;
  bounded.capacity = KVCacheConfiguration::Capacity(64, 4);
  auto changed = ChatSessionError::kvCacheConfigurationChanged(KVCacheConfiguration{}, bounded);
  EXPECT_EQ(changed.caseName(), "kvCacheConfigurationChanged");
  EXPECT_EQ(
      changed.errorDescription(),
      "KV-cache configuration changed after the session cache was realized. Clear the session or "
      "respond() to rebuild the cache from its retained transcript.");
  EXPECT_EQ(changed.previous(), KVCacheConfiguration{});
  EXPECT_EQ(changed.requested(), bounded);
  // The payloads stay out of the text.
  EXPECT_EQ(ChatSessionError::kvCacheConfigurationChanged(std::nullopt, std::nullopt).message(),
            changed.message());

  EXPECT_EQ(ChatSessionError::noCacheAvailable().caseName(), "noCacheAvailable");
  EXPECT_EQ(ChatSessionError::noCacheAvailable().message(),
            "No KV cache is available. Call respond() or streamResponse() before saveCache(to:).");
  EXPECT_EQ(ChatSessionError::emptyPreparedInput().caseName(), "emptyPreparedInput");
  EXPECT_EQ(ChatSessionError::emptyPreparedInput().message(),
            "The chat template produced no uncached tokens for generation.");
  EXPECT_EQ(ChatSessionError::reentrantToolDispatch().caseName(), "reentrantToolDispatch");
}

TEST(SpeculativeDecodingConfig, SourcesAndDerivedValues) {
  int loads = 0;
  // The estimate of -5 reads back as 0, so a negative size is clamped instead of lowering a memory
  // total.
  SpeculativeDecodingConfig deferred(-5, 3, std::nullopt, [&]() -> std::shared_ptr<ModelContainer> {
    ++loads;
    return nullptr;
  });
  EXPECT_EQ(deferred.estimatedDraftModelBytes(), 0);
  EXPECT_EQ(deferred.draftModel(), nullptr);
  EXPECT_EQ(deferred.numDraftTokens(), 3);
  // A loader that returns null does not make the call throw; the null is left to the caller.
  deferred.loadDraftModel();
  deferred.loadDraftModel();
  EXPECT_EQ(loads, 2);  // nothing is kept: every call runs the loader

  SpeculativeDecodingConfig failing(10, 2, std::nullopt, []() -> std::shared_ptr<ModelContainer> {
    throw std::runtime_error("no draft");
  });
  // The estimate is available without running the loader, which here would throw.
  EXPECT_EQ(failing.estimatedDraftModelBytes(), 10);
  EXPECT_EQ(thrown<std::runtime_error>([&] { failing.loadDraftModel(); }).what(),
            std::string("no draft"));

  test_support::ScratchFolder scratch;
  auto model = session_test::loadScripted(scratch).container;
  SpeculativeDecodingConfig loaded(model, 4, SpeculativeDecodingMemoryPolicy(100));
  EXPECT_EQ(loaded.draftModel(), model);
  EXPECT_EQ(loaded.loadDraftModel(), model);
  // With a container already loaded the estimate is absent, which differs from the 0 of the
  // deferred case above.
  EXPECT_FALSE(loaded.estimatedDraftModelBytes());
  EXPECT_EQ(loaded.memoryPolicy()->limitBytes, 100);
}

RejectedToolCall refused() {
  return RejectedToolCall(RejectedToolCall::Reason::malformedSyntax, ToolCallFormat::json,
                          std::nullopt, std::nullopt, "{oops", std::nullopt);
}

// Builds a generation that passes `shouldRecord`: it has text and a normal stop. Tests then spoil
// one field at a time, so a refusal can come only from that field.
AssistantGeneration said(std::string text) {
  AssistantGeneration g;
  g.text = std::move(text);
  g.stopReason = GenerateStopReason::stop;
  return g;
}

TEST(ConversationRecord, WhatIsRecorded) {
  EXPECT_TRUE(said("hi").shouldRecord());
  AssistantGeneration onlyCall;
  onlyCall.toolCalls.push_back(ToolCall(ToolCall::Function("f", {}), "id1"));
  EXPECT_TRUE(onlyCall.shouldRecord());  // no stop reason passes
  // Neither text nor a tool call, so there is nothing to record.
  EXPECT_FALSE(AssistantGeneration{}.shouldRecord());
  auto rejected = said("hi");
  rejected.rejectedToolCalls.push_back(refused());
  EXPECT_FALSE(rejected.shouldRecord());
  auto cancelled = said("hi");
  cancelled.stopReason = GenerateStopReason::cancelled;
  EXPECT_FALSE(cancelled.shouldRecord());
  auto interrupted = said("hi");
  interrupted.interrupted = true;
  EXPECT_FALSE(interrupted.shouldRecord());
}

// `processed` counts the cached tokens plus the generated ones that were fed. With 2 cached and 4
// processed, 4 - 2 = 2 generated tokens join the cache (7 and 8) and 9 stays uncommitted. For 1
// the difference is -1 and for 6 it is 4, more than the 3 generated, so both lists are emptied.
TEST(ConversationRecord, TokenBookkeeping) {
  struct Case {
    int64_t processed;
    std::vector<int> expectedCached;
    std::vector<int> expectedUncommitted;
  };
  // Cached [1, 2], generated [7, 8, 9].
  std::vector<Case> cases = {
      {5, {1, 2, 7, 8, 9}, {}},  // every generated token was fed
      {4, {1, 2, 7, 8}, {9}},    // the last one was not
      {2, {1, 2}, {7, 8, 9}},    // nothing was fed
      {1, {}, {}},               // fewer than the cached tokens: counts do not add up
      {6, {}, {}},               // more than was generated
  };
  for (const auto& c : cases) {
    // The conversation is rebuilt for each row because `record` changes it. The old uncommitted
    // token 5 appears in no expected list: recording replaces that list and does not append to it.
    Conversation conversation{{Chat::Message::user("q")}, {1, 2}, {5}};
    // Even when the counts do not add up, the answer is recorded; only the token lists are given
    // up.
    EXPECT_TRUE(conversation.record(said("a"), {7, 8, 9}, c.processed)) << c.processed;
    EXPECT_EQ(conversation.cachedTokens, c.expectedCached) << c.processed;
    EXPECT_EQ(conversation.uncommittedTokens, c.expectedUncommitted) << c.processed;
    ASSERT_EQ(conversation.messages.size(), 2u);
    EXPECT_EQ(conversation.messages[1].role, Chat::Message::Role::assistant);
    EXPECT_EQ(conversation.messages[1].content, "a");
    EXPECT_FALSE(conversation.messages[1].tool);
  }
}

TEST(ConversationRecord, ToolCallsAndRefusals) {
  Conversation conversation{{}, {1}, {}};
  AssistantGeneration onlyCall;
  onlyCall.toolCalls.push_back(ToolCall(ToolCall::Function("f", JSONObject{{"x", 1}}), "id1"));
  // One cached token plus one generated makes 2, so the counts agree here.
  EXPECT_TRUE(conversation.record(onlyCall, {4}, 2));
  ASSERT_EQ(conversation.messages.size(), 1u);
  // A message with only a call gets empty text.
  EXPECT_EQ(conversation.messages[0].content, "");
  auto calls = conversation.messages[0].tool->calls();
  ASSERT_TRUE(calls && calls->size() == 1);
  // The call's id sits beside `function`, not inside it.
  EXPECT_EQ(
      (*calls)[0],
      parseJSON(R"({"type":"function","function":{"name":"f","arguments":{"x":1}},"id":"id1"})"));

  auto rejected = said("text");
  rejected.rejectedToolCalls.push_back(refused());
  // The count fits (2 cached + 2 generated = 4), so the refusal alone empties the token lists. The
  // history keeps its single earlier message.
  EXPECT_FALSE(conversation.record(rejected, {5, 6}, 4));
  EXPECT_TRUE(conversation.cachedTokens.empty());
  EXPECT_TRUE(conversation.uncommittedTokens.empty());
  EXPECT_EQ(conversation.messages.size(), 1u);
}

TEST(RealizedCache, RequirePlan) {
  KVCacheConfiguration bounded;
  bounded.capacity = KVCacheConfiguration::Capacity(64, 4);
  KVCachePlan none, typedFull(KVCacheConfiguration{}, KVCachePlan::RequestSource::typed),
      legacyFull(KVCacheConfiguration{}, KVCachePlan::RequestSource::legacy),
      typedBounded(bounded, KVCachePlan::RequestSource::typed);
  // The cache list is empty, so only the plan can decide the outcome.
  auto storage = [](const KVCachePlan& plan) {
    return std::make_shared<KVCacheStorage>(KVCacheList{}, plan);
  };

  RealizedCache plain{storage(none), nullptr, std::nullopt, std::nullopt};
  // A default-constructed plan counts as disabled, and a null draft storage is not checked.
  EXPECT_NO_THROW(plain.requirePlan(KVCachePlan::disabled));
  auto e = thrown<ChatSessionError>([&] { plain.requirePlan(typedFull); });
  EXPECT_EQ(e.caseName(), "kvCacheConfigurationChanged");
  // A cache built without a plan has no previous configuration to report.
  EXPECT_FALSE(e.previous());
  EXPECT_EQ(e.requested(), KVCacheConfiguration{});

  RealizedCache typed{storage(typedFull), nullptr, std::nullopt, std::nullopt};
  EXPECT_NO_THROW(typed.requirePlan(typedFull));
  EXPECT_THROW(typed.requirePlan(legacyFull),
               ChatSessionError);  // same configuration, other source
  e = thrown<ChatSessionError>([&] { typed.requirePlan(typedBounded); });
  EXPECT_EQ(e.previous(), KVCacheConfiguration{});
  EXPECT_EQ(e.requested(), bounded);
  // Dropping the plan is a change too, just like adding one.
  EXPECT_THROW(typed.requirePlan(none), ChatSessionError);

  // The main storage matches, the draft storage was built with another plan.
  RealizedCache withDraft{storage(typedFull), storage(typedBounded), std::nullopt, std::nullopt};
  EXPECT_THROW(withDraft.requirePlan(typedFull), ChatSessionError);
  // Replacing only the draft storage makes the check pass, so both storages must match the
  // requested plan.
  withDraft.draft = storage(typedFull);
  EXPECT_NO_THROW(withDraft.requirePlan(typedFull));
}

}  // namespace
}  // namespace corlith
