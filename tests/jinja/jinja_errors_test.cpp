// Errors and limits: a hostile or broken template fails with a TemplateError naming what went
// wrong, never a crash.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "platform/jinja/jinja.h"
#include "platform/json/json.h"

namespace corlith::jinja {
namespace {

// Runs parsing and rendering inside one try block, so it returns the error whichever stage throws
// it. If nothing is thrown it records a test failure and returns a placeholder, which lets the
// calling test go on. An exception of another type is not caught.
TemplateError errorOf(std::string_view source, const JSONObject& context = {},
                      TemplateOptions options = {}) {
  try {
    Template(source, options).render(context);
  } catch (const TemplateError& e) {
    return e;
  }
  ADD_FAILURE() << "no error for: " << source;
  return TemplateError::render("none");
}

TEST(JinjaErrors, SyntaxErrorsNameTheLine) {
  struct Case {
    const char* source;
    int line;
    const char* contains;
  } cases[] = {
      {"{{ x }}\n\n{{ x | frobnicate }}", 3, "No filter named 'frobnicate'."},
      {"a\n{% if x is frobbed %}{% endif %}", 2, "No test named 'frobbed'."},
      {"line\n{% for in x %}{% endfor %}", 2, "expected 'in', got 'x'"},
      {"{% if x %}\nno end\n", 2, "expected 'endif'"},
      {"{{ 1 + }}", 1, "unexpected '}}'"},
      {"a\nb\n{% frobnicate %}", 3, "Encountered unknown tag 'frobnicate'."},
      {"{% include 'other.jinja' %}", 1, "cannot load other templates"},
      {"{{ 'unterminated }}", 1, "unexpected end of string"},
      {"x\n{# never closed", 2, "Missing end of comment tag"},
      {"{% raw %}never closed", 1, "Missing end of raw directive"},
      {"{{ x }", 1, "expected '}}'"},
      {"{% for x in y %}{% endfor %}\n{% break %}", 2, "'break' outside of a loop"},
      {"{% for x in y %}{% macro m() %}{% continue %}{% endmacro %}{% endfor %}", 1,
       "'continue' outside of a loop"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    TemplateError e = errorOf(c.source);
    EXPECT_EQ(e.caseName(), "syntax");
    // ASSERT rather than EXPECT, because payload()[1] is read next.
    ASSERT_EQ(e.payload().size(), 2u);
    EXPECT_EQ(e.payload()[1], "line: " + std::to_string(c.line));
    EXPECT_NE(e.message().find(c.contains), std::string::npos) << e.message();
    EXPECT_NE(e.message().find("line " + std::to_string(c.line)), std::string::npos) << e.message();
  }
}

TEST(JinjaErrors, RaiseExceptionCarriesTheMessage) {
  TemplateError e = errorOf(
      "{% if messages[0].role != 'user' %}{{ raise_exception('Roles must alternate') }}{% endif %}",
      parseJSON(R"({"messages": [{"role": "tool"}]})").asObject());
  // The role is "tool", so the condition holds and the template itself stops the render. That has
  // its own case, apart from "render".
  EXPECT_EQ(e.caseName(), "raised");
  EXPECT_EQ(e.rendering(), "raised(\"Roles must alternate\")");
  EXPECT_EQ(e.message(), "Chat template raised an error: Roles must alternate");
}

TEST(JinjaErrors, RenderErrorsDescribeTheFault) {
  // -9223372036854775807 - 1 is the smallest 64-bit integer, written as a subtraction because
  // 9223372036854775808 does not fit. A negative width means left alignment, and this one has no
  // positive counterpart, so the width check has to cope with it.
  struct Case {
    const char* source;
    const char* message;
  } cases[] = {
      {"{{ missing.attr }}", "Chat template error: 'missing' is undefined"},
      {"{{ d.a.b }}", "Chat template error: 'dict object' has no attribute 'a'"},
      {"{{ 1 + 'a' }}", "Chat template error: unsupported operand type(s) for +: 'int' and 'str'"},
      {"{{ 1 // 0 }}", "Chat template error: integer division or modulo by zero"},
      {"{{ 'x'() }}", "Chat template error: 'str' object is not callable"},
      {"{% set s = 'x' %}{% set s.a = 1 %}",
       "Chat template error: cannot assign attribute 'a' on a str (only a namespace() takes "
       "attributes)"},
      {"{{ 9223372036854775807 + 1 }}", "Chat template error: integer overflow"},
      // Characters to strip and separators are strings or none.
      {"{{ 'abc'.rstrip(9) }}", "Chat template error: chars must be a string, not int"},
      {"{{ 'abc'.strip([]) }}", "Chat template error: chars must be a string, not list"},
      {"{{ 'abc' | trim(1.5) }}", "Chat template error: chars must be a string, not float"},
      {"{{ 'a b'.split(1) }}", "Chat template error: separator must be a string, not int"},
      {"{{ 'a b'.rsplit(d, 1) }}", "Chat template error: separator must be a string, not dict"},
      // A width or precision given by "*" is bounded as a written one is.
      {"{{ '%*s' % (100000000000, 'x') }}", "Chat template error: width too big"},
      {"{{ '%*s' % (-9223372036854775807 - 1, 'x') }}", "Chat template error: width too big"},
      {"{{ '%.*f' % (100000000000, 1.5) }}", "Chat template error: precision too big"},
      {"{{ '{99999999999999999999999}'.format(1) }}",
       "Chat template error: Too many decimal digits in format string"},
      {"{{ '{1}'.format(1) }}", "Chat template error: Replacement index out of range"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    // `d` is an empty dict, so d.a is undefined; the error arises on reading `.b` from it but
    // names the missing `a`.
    TemplateError e = errorOf(c.source, parseJSON(R"({"d": {}})").asObject());
    EXPECT_EQ(e.caseName(), "render");
    EXPECT_EQ(e.message(), c.message);
  }
}

TEST(JinjaLimits, EachLimitStopsTheRender) {
  TemplateOptions options;
  options.limits.maxLoopIterations = 1000;
  options.limits.maxRecursionDepth = 50;
  options.limits.maxOutputBytes = 4096;
  // Passes add up over nested loops: 40 times 40 makes 1600, over 1000, though neither loop is
  // that long. The size limit also covers texts that are not printed: ns.s doubles from 2 bytes
  // and would reach 2^21. The last group uses texts of at most 4000 bytes, under the size limit,
  // so that the iteration limit is the one reached.
  struct Case {
    const char* source;
    const char* what;
  } cases[] = {
      {"{% for i in range(40) %}{% for j in range(40) %}{% endfor %}{% endfor %}",
       "loop iterations (1000)"},
      {"{{ range(100000) | length }}", "loop iterations (1000)"},
      {"{% macro f(n) %}{{ f(n + 1) }}{% endmacro %}{{ f(0) }}", "recursion depth (50)"},
      {"{% for a in [[[]]] recursive %}{{ loop([a]) }}{% endfor %}", "recursion depth (50)"},
      {"{% for i in range(500) %}{{ 'xxxxxxxxxx' }}{% endfor %}", "output size (4096 bytes)"},
      {"{{ 'x' * 1000000000000 }}", "output size (4096 bytes)"},
      {"{{ 'x' | center(1000000000000) }}", "output size (4096 bytes)"},
      {"{{ 'a\nb' | indent(1000000000000) }}", "output size (4096 bytes)"},
      {"{{ ('x' * 4000) | replace('x', 'yy') }}", "output size (4096 bytes)"},
      {"{{ range(900) | join('xxxxxxxx') }}", "output size (4096 bytes)"},
      {"{% set ns = namespace(s='ab') %}{% for i in range(20) %}{% set ns.s = ns.s ~ ns.s %}{% "
       "endfor %}",
       "output size (4096 bytes)"},
      // A text's characters, words and lines each become a value many times their size.
      {"{{ ('x' * 2000) | list | length }}", "loop iterations (1000)"},
      {"{{ ('x' * 2000) | map('upper') | first }}", "loop iterations (1000)"},
      {"{{ ('a ' * 2000).split() | length }}", "loop iterations (1000)"},
      {"{{ ('a,' * 2000).rsplit(',') | length }}", "loop iterations (1000)"},
      {"{{ ('a\n' * 2000).splitlines() | length }}", "loop iterations (1000)"},
      {"{{ ('a ' * 2000) | striptags }}", "loop iterations (1000)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    TemplateError e = errorOf(c.source, {}, options);
    EXPECT_EQ(e.caseName(), "limitExceeded");
    EXPECT_EQ(e.payload().at(0), Error::quoted(c.what));
    EXPECT_EQ(e.message(), std::string("Chat template exceeded its limit on ") + c.what);
  }
  // Under the limit the same texts split as before.
  EXPECT_EQ(
      Template("{{ ('x' * 400) | list | length }} {{ ('a ' * 400).split() | length }}", options)
          .render({}),
      "400 400");
}

TEST(JinjaLimits, DefaultLimitsStopRunawayRecursion) {
  // Deep expressions inside deep macro recursion: within each limit alone, bounded together.
  std::string deepExpr = std::string(450, '(') + "n" + std::string(450, ')');
  // 450 pairs of parentheses are below the parser's bound of 1000 levels, so the second template
  // parses and the failure comes while rendering. No options are passed, so 200 is the default
  // depth.
  for (const std::string& source :
       {std::string("{% macro f(n) %}{{ f(n + 1) }}{% endmacro %}{{ f(0) }}"),
        "{% macro f(n) %}{{ f(" + deepExpr + " + 1) }}{% endmacro %}{{ f(0) }}"}) {
    TemplateError e = errorOf(source);
    EXPECT_EQ(e.caseName(), "limitExceeded");
    EXPECT_EQ(e.payload().at(0), Error::quoted("recursion depth (200)"));
  }
}

TEST(JinjaLimits, DeepNestingIsRefusedWithoutExhaustingTheStack) {
  const int depth = 100'000;
  // Four ways to nest, each through a different construct: blocks, parentheses, lists and a chain
  // of `not`. They are well-formed apart from their depth, so the nesting check is what refuses
  // them.
  std::string blocks, expr = "{{ ", list = "{{ ", notChain = "{{ ";
  for (int i = 0; i < depth; ++i) blocks += "{% if true %}";
  for (int i = 0; i < depth; ++i) blocks += "{% endif %}";
  expr += std::string(depth, '(') + "1" + std::string(depth, ')') + " }}";
  list += std::string(depth, '[') + std::string(depth, ']') + " }}";
  for (int i = 0; i < depth; ++i) notChain += "not ";
  notChain += "x }}";
  for (const std::string* source : {&blocks, &expr, &list, &notChain}) {
    TemplateError e = errorOf(*source);
    EXPECT_EQ(e.caseName(), "syntax");
    EXPECT_NE(e.message().find("nested too deeply (more than 1000 levels)"), std::string::npos)
        << e.message();
  }
  // Just under the limit parses and renders.
  std::string ok;
  for (int i = 0; i < 400; ++i) ok += "{% if true %}";
  ok += "deep";
  for (int i = 0; i < 400; ++i) ok += "{% endif %}";
  EXPECT_EQ(Template(ok).render({}), "deep");
}

TEST(JinjaLimits, DeepAndSelfContainingValuesFailCleanly) {
  // 200,000 levels of nesting built by a loop: released without recursion, refused when printed.
  const char* deep =
      "{% set ns = namespace(x=[]) %}{% for i in range(200000) %}{% set ns.x = [ns.x] %}{% endfor "
      "%}";
  // Building the value is allowed: the loop's 200,000 passes stay within the default limit, and
  // only walking the result fails.
  EXPECT_EQ(Template(std::string(deep) + "done").render({}), "done");
  // Printing, JSON output and comparison each descend into the value; the comparison does so even
  // though both sides are the same object.
  for (const char* use : {"{{ ns.x }}", "{{ ns.x | tojson }}", "{{ ns.x == ns.x }}"}) {
    TemplateError e = errorOf(std::string(deep) + use);
    EXPECT_EQ(e.caseName(), "limitExceeded") << use;
    EXPECT_EQ(e.payload().at(0), Error::quoted("value nesting (1000)"));
  }
  // append() makes the list contain itself, so printing it would never end without a bound.
  TemplateError cycle = errorOf("{% set l = [1] %}{{ l.append(l) }}{{ l }}");
  EXPECT_EQ(cycle.caseName(), "limitExceeded");
}

TEST(JinjaSandbox, TemplatesCannotReachOutside) {
  // No loader, no Python attributes: these are plain undefined names or refused tags.
  EXPECT_EQ(errorOf("{% import 'os' as os %}").caseName(), "syntax");
  EXPECT_EQ(errorOf("{% extends 'base' %}").caseName(), "syntax");
  // `''.__class__` is just an undefined attribute, so reading `.__mro__` from it raises the render
  // error.
  EXPECT_EQ(errorOf("{{ ''.__class__.__mro__ }}").caseName(), "render");
  EXPECT_EQ(Template("{{ lipsum is defined }}{{ self is defined }}").render({}), "FalseFalse");
}

TEST(JinjaSandbox, WhatIsNotBuiltFailsNamingIt) {
  // Integers are 64-bit: a value beyond is refused, never printed as another number (the
  // reference engine has arbitrary precision). Filters and globals left out fail by name.
  struct Case {
    const char* source;
    const char* caseName;
    const char* text;
  } cases[] = {
      {"{{ 1e20|int }}", "render", "int: 1e+20 does not fit in a 64-bit integer"},
      {"{{ '100000000000000000000'|int }}", "render", "does not fit in a 64-bit integer"},
      {"{{ 9223372036854775807 + 1 }}", "render", "integer overflow"},
      {"{{ 3 ** 41 }}", "render", "integer overflow"},
      {"{{ 'x'|wordwrap(5) }}", "syntax", "No filter named 'wordwrap'."},
      {"{{ 'x'|urlize }}", "syntax", "No filter named 'urlize'."},
      {"{{ lipsum() }}", "render", "'lipsum' is undefined"},
  };
  // Unknown filters are found while parsing and give "syntax", whereas an unknown global is an
  // ordinary undefined name that fails during the render. 3 ** 41 is about 3.6e19, above the
  // 64-bit maximum of about 9.2e18.
  for (const auto& c : cases) {
    TemplateError e = errorOf(c.source);
    EXPECT_EQ(e.caseName(), c.caseName) << c.source;
    EXPECT_NE(e.message().find(c.text), std::string::npos) << c.source << ": " << e.message();
  }
}

TEST(JinjaExtensions, GenerationBlockAndListMethods) {
  // The generation block (assistant-mask marker) renders its body; list methods mutate in place.
  EXPECT_EQ(Template("{% generation %}A{{ 1 }}{% endgeneration %}").render({}), "A1");
  // append, extend and insert print None, while pop() prints the 4 it removed. The list is then
  // [0, 1, 2, 3], where index(2) gives 2 and pop(0) gives 0, hence the closing "20".
  EXPECT_EQ(Template("{% set l = [1] %}{{ l.append(2) }}{{ l.extend([3, 4]) }}{{ l.pop() }}{{ "
                     "l.insert(0, 0) }}"
                     "{{ l }}{{ l.index(2) }}{{ l.pop(0) }}")
                .render({}),
            "NoneNone4None[0, 1, 2, 3]20");
}

TEST(JinjaTemplate, ConcurrentRendersAgree) {
  // One parsed template is shared by the threads, so a render must keep its state, such as the
  // namespace counter, to itself; a shared counter would go past 2.
  Template tmpl(
      "{% set ns = namespace(n=0) %}{% for m in messages %}{% set ns.n = ns.n + 1 %}<{{ m.role "
      "}}:{{ m.content | upper }}>"
      "{% endfor %}{{ ns.n }}{{ messages | tojson }}");
  JSONObject context =
      parseJSON(
          R"({"messages": [{"role": "user", "content": "hi"}, {"role": "assistant", "content": "yo"}]})")
          .asObject();
  std::string expected = tmpl.render(context);
  std::vector<std::thread> threads;
  // Each thread writes only its own element, so no lock is needed, and the main thread reads them
  // after join(). A std::vector<bool> would not allow this, since its elements can share a byte.
  std::vector<int> mismatches(4, 0);
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) mismatches[t] += tmpl.render(context) != expected;
    });
  for (auto& th : threads) th.join();
  for (int m : mismatches) EXPECT_EQ(m, 0);
  EXPECT_EQ(expected,
            "<user:HI><assistant:YO>2[{\"role\": \"user\", \"content\": \"hi\"}, {\"role\": "
            "\"assistant\", \"content\": \"yo\"}]");
}

TEST(JinjaTemplate, OptionsTurnOffBlockTrimming) {
  TemplateOptions plain;
  plain.trimBlocks = false;
  plain.lstripBlocks = false;
  // With both options off, the indent before the tags and the newline after the opening tag stay.
  // The template's very last newline is dropped all the same.
  EXPECT_EQ(Template("  {% if true %}\nx\n  {% endif %}\n", plain).render({}), "  \nx\n  ");
  EXPECT_EQ(Template("  {% if true %}\nx\n  {% endif %}\n").render({}), "x\n");
}

TEST(JinjaTemplate, RawBlockStripsBothEndsOfItsText) {
  // The begin marker's strip takes all of a blank text, the indent before "endraw" included.
  EXPECT_EQ(Template("A{% raw -%}\n\n  {% endraw %}B").render({}), "AB");
  // The opening marker's strip removes the newline and space before x. At the end only the indent
  // before the tag goes, so the newline after x stays.
  EXPECT_EQ(Template("A{% raw -%}\n x\n  {% endraw %}B").render({}), "Ax\nB");
}

}  // namespace
}  // namespace corlith::jinja
