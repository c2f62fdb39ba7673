/*
 * Feeds a StopStringFilter text in chunks and checks what it releases, what it withholds because a
 * stop string may have begun, and what finish() hands back. Each case builds a filter of its own,
 * because held text and a reached stop carry over from one process() call to the next.
 */
#include "runtime/tools/stop_string_filter.h"

#include <gtest/gtest.h>

namespace corlith {
namespace {

using R = StopStringFilter::Result;

TEST(StopStringFilter, HoldsBackPossibleStartsAndStops) {
  StopStringFilter f({"END", "STOP"});
  EXPECT_EQ(f.process("Hello E"), (R{"Hello ", false}));
  EXPECT_EQ(f.buffer(), "E");
  // The held "E" completes "END", so neither it nor the text behind the match comes out, and later
  // input stays stopped.
  EXPECT_EQ(f.process("ND more"), (R{std::nullopt, true}));
  EXPECT_EQ(f.process("again"), (R{std::nullopt, true}));
  EXPECT_EQ(f.finish(), std::nullopt);

  StopStringFilter g({"END", "STOP"});
  EXPECT_EQ(g.process("Hello EN"), (R{"Hello ", false}));
  EXPECT_EQ(g.process("D"), (R{std::nullopt, true}));

  StopStringFilter h({"END", "STOP"});
  EXPECT_EQ(h.process("Hello EX"), (R{"Hello EX", false}));
  EXPECT_EQ(h.process("abcEND"), (R{"abc", true}));

  StopStringFilter k({"END", "STOP"});
  EXPECT_EQ(k.process("ST"), (R{std::nullopt, false}));
  EXPECT_EQ(k.process(""), (R{std::nullopt, false}));
  EXPECT_EQ(k.finish(), "ST");
}

TEST(StopStringFilter, EarliestOccurrenceWinsAndEmptyStringsPass) {
  StopStringFilter f({"b", "ab"});
  EXPECT_EQ(f.stopStrings(), (std::vector<std::string>{"ab", "b"}));
  // In "xab" the match "ab" starts at index 1 and "b" at 2; the earlier start wins, so the "a" is
  // not released.
  EXPECT_EQ(f.process("xab"), (R{"x", true}));

  for (const std::set<std::string>& none : {std::set<std::string>{}, std::set<std::string>{""}}) {
    StopStringFilter p(none);
    EXPECT_EQ(p.process("E"), (R{"E", false}));
    EXPECT_EQ(p.process(""), (R{std::nullopt, false}));
    EXPECT_EQ(p.finish(), std::nullopt);
  }
}

TEST(StopStringFilter, HoldsBackWholeCharacters) {
  // "e" + combining acute is one character; the stop string starts with it.
  const std::string eAcute = "e\xCC\x81";
  StopStringFilter f({eAcute + "nd"});
  // The last letter and its accent are held together, since both may open the stop string.
  EXPECT_EQ(f.process("caf" + eAcute), (R{"caf", false}));
  EXPECT_EQ(f.process("nd"), (R{std::nullopt, true}));
}

}  // namespace
}  // namespace corlith
