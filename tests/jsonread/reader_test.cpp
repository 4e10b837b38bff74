// The reader of outside JSON under each policy, and the positions and structure of JSON text.
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "jsonread/layout.hpp"
#include "jsonread/reader.hpp"
#include "jsonread/utf8.hpp"

namespace dalu::jsonread {
namespace {

using nlohmann::json;

// Changes only the depth check of a default Policy, so both checks are compared under the same
// other settings.
Policy with_depth(DepthCheck check) {
  Policy p;
  p.depth_check = check;
  return p;
}

// Puts `inside` between `depth` openers and closers: nested(2, "x") gives "[[x]]".
std::string nested(std::size_t depth, std::string_view inside = "") {
  return std::string(depth, '[') + std::string(inside) + std::string(depth, ']');
}

// 128 levels pass and the 129th opener fails. The fault offset is the byte of the opener that goes
// one level too deep. Brackets inside strings are not counted under either check.
TEST(Depth, LimitUnderBothChecks) {
  struct Case {
    std::string text;
    Fault while_reading, before_reading;
    // Zero means the offset is not compared, because the check below skips it.
    std::size_t offset = 0;  // of the fault, where both agree
  };
  // The second comma, at offset 3, is a syntax fault that reading meets first. A check before
  // reading scans only the nesting, so it reports too_deep there.
  const std::string syntax_then_deep = "[1,," + std::string(200, '[');
  const std::vector<Case> cases = {
      {nested(128), Fault::none, Fault::none},
      {nested(129), Fault::too_deep, Fault::too_deep, 128},
      {nested(127, R"({"a":"[[[[{{{{"})"), Fault::none, Fault::none},
      {"[\"\\\"[[\"," + nested(128) + "]", Fault::too_deep, Fault::too_deep, 135},
      {std::string(1'000'000, '['), Fault::too_deep, Fault::too_deep, 128},
      {R"({"a":[1,2,{"b":[]}]})", Fault::none, Fault::none},
      // A syntax fault before the nesting goes too deep: reported first only while reading.
      {syntax_then_deep, Fault::syntax, Fault::too_deep},
  };
  for (const Case& c : cases) {
    // Each case is read once under each check, against that check's expected fault.
    for (auto [check, expected] : {std::pair{DepthCheck::while_reading, c.while_reading},
                                   std::pair{DepthCheck::before_reading, c.before_reading}}) {
      Failure why;
      auto value = read(c.text, with_depth(check), &why);
      // A value comes back exactly when no fault is expected.
      EXPECT_EQ(value.has_value(), expected == Fault::none) << c.text.substr(0, 60);
      EXPECT_EQ(why.fault, expected) << c.text.substr(0, 60);
      if (expected == Fault::too_deep && c.offset) EXPECT_EQ(why.offset, c.offset) << c.text.substr(0, 60);
    }
  }
  Failure why;
  // The outer '[' is level 1, so the 128th opener after "[1,," makes level 129 at offset 4 + 127.
  EXPECT_FALSE(read(syntax_then_deep, with_depth(DepthCheck::before_reading), &why));
  EXPECT_EQ(why.offset, 4u + 127u);

  // With max_depth 2, "[{}]" fits. In the object case the '[' at offset 10 is the third level.
  Policy shallow;
  shallow.max_depth = 2;
  EXPECT_TRUE(read("[{}]", shallow));
  EXPECT_FALSE(read(R"({"a":{"b":[]}})", shallow, &why));
  EXPECT_EQ(why.fault, Fault::too_deep);
  EXPECT_EQ(why.offset, 10u);
}

// Plain read refuses unpaired surrogate escapes. read_repairing turns them into U+FFFD and keeps
// correct pairs. Other syntax faults, such as a cut text or trailing garbage, stay refused.
TEST(Surrogates, RefusedByReadRepairedOnTheDevToolsPath) {
  struct Case {
    std::string text;
    bool read_accepts;
    std::optional<std::string> repaired;  // the string value after read_repairing; nothing if refused
  };
  const std::vector<Case> cases = {
      {R"("\ud83d\ude00")", true, "\xF0\x9F\x98\x80"},
      {R"("\ud800")", false, "\xEF\xBF\xBD"},
      {R"("\uDC00x")", false, "\xEF\xBF\xBDx"},
      {R"("\udc00\ud800")", false, "\xEF\xBF\xBD\xEF\xBF\xBD"},  // a pair the wrong way round
      {R"("\ud83d\ud83d\ude00")", false, "\xEF\xBF\xBD\xF0\x9F\x98\x80"},
      {R"("\\ud800")", true, "\\ud800"},  // an escaped backslash, then plain letters
      {R"("a\ud800)", false, std::nullopt},   // lone, and the text ends inside the string
      {R"("\ud8)", false, std::nullopt},      // the escape is cut by the end of the text
      {R"("\ud800" x)", false, std::nullopt},  // repaired, but trailing garbage stays refused
  };
  for (const Case& c : cases) {
    EXPECT_EQ(read(c.text, Policy{}).has_value(), c.read_accepts) << c.text;
    std::string text = c.text;
    Failure why;
    auto value = read_repairing(text, Policy{}, &why);
    ASSERT_EQ(value.has_value(), c.repaired.has_value()) << c.text;
    if (value) {
      EXPECT_EQ(value->get<std::string>(), *c.repaired) << c.text;
    } else {
      EXPECT_EQ(why.fault, Fault::syntax) << c.text;
    }
    EXPECT_EQ(text.size(), c.text.size()) << "the repair keeps the length";
  }
  // A text too deep is not touched, even where a lone surrogate comes first.
  std::string deep = "[\"\\ud800\"," + nested(200) + "]";
  const std::string before = deep;
  Failure why;
  EXPECT_FALSE(read_repairing(deep, Policy{}, &why));
  EXPECT_EQ(why.fault, Fault::too_deep);
  EXPECT_EQ(deep, before);
}

// The repair works on the raw text. An escaped backslash followed by "ud800" is left alone, and a
// text cut inside the string is still repaired.
TEST(Surrogates, RepairReplacesLoneEscapesInPlaceAndKeepsPairs) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {R"("\ud800")", R"("\ufffd")"},
      {R"("\uDC00")", R"("\ufffd")"},
      {R"("\ud83d\ude00")", R"("\ud83d\ude00")"},
      {R"("\ud83d\ud83d\ude00")", R"("\ufffd\ud83d\ude00")"},
      {R"("\\ud800")", R"("\\ud800")"},  // an escaped backslash, not an escape
      {R"({"k":"\ud800x","n":1})", R"({"k":"\ufffdx","n":1})"},
      {R"("\ud800)", R"("\ufffd)"},
  };
  for (auto& c : cases) {
    std::string s = c.in;
    repair_lone_surrogates(s);
    EXPECT_EQ(s, c.out) << c.in;
  }
}

// The offset is where a byte first breaks a sequence. For "\xE0\x80", the lead byte at 1 is
// allowed, but 0x80 cannot follow 0xE0, so the fault is at 2. Non-ASCII bytes outside a string
// fail at their first byte.
TEST(Utf8, InvalidSequencesAreRefusedWhereTheyBreak) {
  struct Case {
    std::string text;
    std::size_t offset;  // the first byte that cannot belong to a valid sequence
  };
  const std::vector<Case> cases = {
      {"\"\xC0\xAF\"", 1},              // overlong '/'
      {"\"\xE0\x80\xAF\"", 2},          // overlong, three bytes
      {"\"\xED\xA0\x80\"", 2},          // U+D800 written in UTF-8
      {"\"\xF4\x90\x80\x80\"", 2},      // above U+10FFFF
      {"\"\xF5\x80\x80\x80\"", 1},      // no such lead byte
      {"\"ab\xE2\x82\"", 5},            // cut short by the closing quote
      {"\"\x80\"", 1},                  // a continuation byte alone
      {"\"\xFF\"", 1},
      {"[1,\xC3\xA9]", 3},              // valid UTF-8, but outside a string
  };
  for (const Case& c : cases) {
    Failure why;
    EXPECT_FALSE(read(c.text, Policy{}, &why)) << c.offset;
    EXPECT_EQ(why.fault, Fault::syntax);
    EXPECT_EQ(why.offset, c.offset) << why.text;
  }
  // These sequences of 2, 3, 4 and 4 bytes are kept as given, 13 bytes in all.
  auto fine = read("\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF\"", Policy{});
  ASSERT_TRUE(fine);
  EXPECT_EQ(fine->get<std::string>().size(), 13u);
}

// is_valid_utf8 checks raw text with no JSON around it. utf8_lossy gives one replacement for a cut
// sequence and one per stray byte where the lead byte itself cannot start a sequence.
TEST(Utf8, ValidityOfOutsideTextAndLossyDecoding) {
  EXPECT_TRUE(is_valid_utf8("plain \xE2\x80\x94 \xF0\x9F\x98\x80"));
  for (std::string bad : {"\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xE2\x80", "\x80", "\xFF"})
    EXPECT_FALSE(is_valid_utf8(bad)) << bad;
  const std::string fffd = "\xEF\xBF\xBD";
  EXPECT_EQ(utf8_lossy("a\xFF" "b"), "a" + fffd + "b");
  EXPECT_EQ(utf8_lossy("\xE2\x80" "x"), fffd + "x");  // a cut sequence is one replacement
  EXPECT_EQ(utf8_lossy("\xE2\x80"), fffd);
  EXPECT_EQ(utf8_lossy("\xC0\xAF"), fffd + fffd);    // overlong: two stray bytes
  EXPECT_EQ(utf8_lossy("ok \xE2\x80\x94"), "ok \xE2\x80\x94");
}

TEST(Duplicates, RefusedWithTheSecondNameOrLastWins) {
  struct Case {
    std::string text;
    std::string name;
    std::size_t offset;
    json last_wins;
  };
  const std::vector<Case> cases = {
      {R"({"a":1,"a":2})", "a", 7, json{{"a", 2}}},
      {R"({"a":1,"\u0061":[2]})", "a", 7, json{{"a", {2}}}},
      {R"({"x":{"b":1,"c":"\"b\":","b":3}})", "b", 25, json{{"x", {{"b", 3}, {"c", "\"b\":"}}}}},
      {"{ \"k\" : {} ,\n \"k\" : null }", "k", 14, json{{"k", nullptr}}},
  };
  Policy refuse;
  refuse.duplicates = Duplicates::refuse;
  for (const Case& c : cases) {
    Failure why;
    // With refuse, the offset is the second name's opening quote. In {"a":1,"a":2} that is index
    // 7. The default policy keeps the last value.
    EXPECT_FALSE(read(c.text, refuse, &why)) << c.text;
    EXPECT_EQ(why.fault, Fault::duplicate_member) << c.text;
    EXPECT_EQ(why.text, c.name) << c.text;
    EXPECT_EQ(why.offset, c.offset) << c.text;
    EXPECT_EQ(read(c.text, Policy{}), c.last_wins) << c.text;
  }
  // The same name in different objects is no duplicate.
  EXPECT_EQ(read(R"([{"a":1},{"a":2,"b":{"a":3}}])", refuse), json::parse(R"([{"a":1},{"a":2,"b":{"a":3}}])"));
}

// Integers up to 2^64-1 stay unsigned and those down to -2^63 stay signed. Anything beyond becomes
// floating, and 1e400 overflows and is refused. "-0" is a signed integer unless
// negative_zero_as_float is set.
TEST(Numbers, KindsAndRange) {
  enum Kind { unsigned_int, signed_int, floating, refused };
  struct Case {
    std::string text;
    Kind kind;
    Kind kind_negative_zero_as_float;
  };
  const std::vector<Case> cases = {
      {"0", unsigned_int, unsigned_int},
      {"18446744073709551615", unsigned_int, unsigned_int},
      {"18446744073709551616", floating, floating},
      {"-1", signed_int, signed_int},
      {"-9223372036854775808", signed_int, signed_int},
      {"-9223372036854775809", floating, floating},
      {"-0", signed_int, floating},
      {"-0.0", floating, floating},
      {"1.0", floating, floating},
      {"1e2", floating, floating},
      {"1e400", refused, refused},
      {"-1e400", refused, refused},
      {"01", refused, refused},
      {"1.", refused, refused},
  };
  // The unsigned test comes first because nlohmann's is_number_integer is also true for unsigned
  // values.
  auto kind_of = [](const std::optional<json>& v) {
    if (!v) return refused;
    if (v->is_number_unsigned()) return unsigned_int;
    if (v->is_number_integer()) return signed_int;
    return floating;
  };
  Policy kinds;
  kinds.negative_zero_as_float = true;
  for (const Case& c : cases) {
    EXPECT_EQ(kind_of(read(c.text, Policy{})), c.kind) << c.text;
    EXPECT_EQ(kind_of(read(c.text, kinds)), c.kind_negative_zero_as_float) << c.text;
  }
  // With negative_zero_as_float, "-0" keeps its sign as a double.
  EXPECT_TRUE(std::signbit(read("-0", kinds)->get<double>()));
  Failure why;
  EXPECT_FALSE(read("[1e400]", Policy{}, &why));
  EXPECT_NE(why.text.find("number overflow parsing '1e400'"), std::string::npos) << why.text;
}

// Whitespace alone fails at its end, offset 3. Anything after the first value fails where it
// starts. Only a whole byte order mark is skipped, and a partial one fails at offset 2.
TEST(Text, EmptyTrailingAndByteOrderMark) {
  struct Case {
    std::string text;
    bool accepted;
    std::size_t offset = 0;
    std::string words = {};  // part of the library's description
  };
  const std::vector<Case> cases = {
      {"", false, 0, "unexpected end of input"},
      {" \n\t", false, 3, "line 2, column 2"},
      {"{} x", false, 3, "expected end of input"},
      {"{}{}", false, 2, "expected end of input"},
      {"{\"a\":1,}", false, 7, "line 1, column 8"},
      {"nul", false, 3, "invalid literal"},
      {" {} \n", true},
      {"\xEF\xBB\xBF{}", true},
      {"\xEF\xBB\xBF", false, 3, "unexpected end of input"},
      {"\xEF\xBB{}", false, 2, "invalid BOM"},
  };
  for (const Case& c : cases) {
    Failure why;
    EXPECT_EQ(read(c.text, Policy{}, &why).has_value(), c.accepted) << c.text;
    if (c.accepted) continue;
    EXPECT_EQ(why.fault, Fault::syntax) << c.text;
    EXPECT_EQ(why.offset, c.offset) << c.text << " -> " << why.text;
    // Every syntax fault carries nlohmann's parse error 101 prefix in its text.
    EXPECT_EQ(why.text.rfind("[json.exception.parse_error.101] ", 0), 0u) << why.text;
    EXPECT_NE(why.text.find(c.words), std::string::npos) << why.text;
  }
  EXPECT_EQ(strip_bom("\xEF\xBB\xBF{}"), "{}");
  EXPECT_EQ(strip_bom("\xEF\xBB{}"), "\xEF\xBB{}");
}

TEST(Layout, PositionsAndTopLevelMembers) {
  const std::string text = " {\"a\" : [1, {\"x\":\"]}\"}],\n \"b\\u0065\":\"s\", \"c\":-1.5e3 } ";
  auto members = top_level_members(text);
  ASSERT_EQ(members.size(), 3u);
  EXPECT_EQ(members[0].key, "a");
  EXPECT_EQ(text.substr(members[0].value_begin, members[0].value_end - members[0].value_begin), "[1, {\"x\":\"]}\"}]");
  EXPECT_EQ(members[1].key, "be");
  EXPECT_EQ(text[members[1].key_at], '"');
  EXPECT_EQ(line_column(text, members[1].key_at).line, 2u);
  EXPECT_EQ(line_column(text, members[1].key_at).column, 2u);
  EXPECT_EQ(text.substr(members[2].value_begin, members[2].value_end - members[2].value_begin), "-1.5e3");
  EXPECT_EQ(compact(text), "{\"a\":[1,{\"x\":\"]}\"}],\"b\\u0065\":\"s\",\"c\":-1.5e3}");
  // value_end stops just past the closing brace, which is the last index because one space
  // follows.
  EXPECT_EQ(value_end(text, skip_space(text, 0)), text.size() - 1);

  // Array items are listed as members too: the "[" of "[3]" is at index 11. A scalar at top level
  // has no members.
  auto items = top_level_members(R"([1, "two", [3]])");
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[2].value_begin, 11u);
  EXPECT_TRUE(top_level_members("\"x\"").empty());

  // Brackets inside strings are not counted. In "]]][[" the three leading closers do not cancel
  // the two openers after them.
  EXPECT_EQ(nesting_depth(R"([[{"a":"[[[["}]])"), 3u);
  EXPECT_EQ(nesting_depth(R"("\"[[")"), 0u);
  EXPECT_EQ(nesting_depth("]]][["), 2u);
}

}  // namespace
}  // namespace dalu::jsonread
