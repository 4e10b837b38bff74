// The key tables of keyboard input and typing.
#include <gtest/gtest.h>

#include "browser/element_info.hpp"
#include "browser/keys.hpp"

using namespace dalu::browser;

// Each case gives the key, its code, its key code and the text it types; named keys that type
// nothing expect no text, and a one-byte key such as "a" is its own code and text, with the byte's
// value as key code (97 for "a", 65 for "A").
TEST(KeysTest, KeyPressTable) {
  struct Case {
    std::string key;
    const char* code;
    int key_code;
    std::optional<std::string> text;
  };
  const Case cases[] = {
      {"Enter", "Enter", 13, "\r"},   {"Tab", "Tab", 9, "\t"},         {"Space", "Space", 32, " "},
      {"Escape", "Escape", 27, {}},   {"Shift", "ShiftLeft", 16, {}},  {"Meta", "MetaLeft", 91, {}},
      {"a", "a", 97, "a"},            {"A", "A", 65, "A"},             {"\x7f", "\x7f", 127, "\x7f"},
      {std::string(1, '\0'), std::string(1, '\0').c_str(), 0, std::string(1, '\0')},
  };
  for (const auto& c : cases) {
    auto def = resolve_key_press(c.key);
    ASSERT_TRUE(def) << c.key;
    EXPECT_EQ(def->key, c.key);
    EXPECT_EQ(def->key_code, c.key_code) << c.key;
    EXPECT_EQ(def->text, c.text) << c.key;
    // The NUL key skips the code check because a const char* ends at its first NUL, so the
    // expected code would read as an empty string.
    if (!c.key.empty() && c.key[0] != '\0') EXPECT_EQ(def->code, c.code);
  }
  // Lookup is exact and case-sensitive: "enter", the empty key, multi-byte UTF-8 text, a lone high
  // byte and names outside the table such as F5 all resolve to nothing.
  for (std::string unknown : {"enter", "", "\xc3\xa9", "\xe2\x82\xac", "F5", "\x80"}) {
    EXPECT_FALSE(resolve_key_press(unknown)) << unknown;
  }
}

// Every printable ASCII code point from 0x20 to 0x7e must map to a key whose key and text are that
// one character, with a non-empty code and a positive key code.
TEST(KeysTest, UsKeyboardAndUtf8) {
  for (char32_t c = 0x20; c <= 0x7e; ++c) {
    auto def = us_keyboard_key(c);
    ASSERT_TRUE(def) << static_cast<int>(c);
    EXPECT_EQ(def->key, std::string(1, static_cast<char>(c)));
    EXPECT_EQ(def->text, def->key);
    EXPECT_FALSE(def->code.empty()) << static_cast<int>(c);
    EXPECT_GT(def->key_code, 0);
  }
  EXPECT_TRUE(us_keyboard_key(0));
  for (char32_t c : {U'\n', U'\r', U'\t', U'\x7f', U'\u00e9', U'\U0001F600'}) EXPECT_FALSE(us_keyboard_key(c));
  EXPECT_EQ(us_keyboard_key(U'A')->code, "KeyA");
  // A lower-case letter reports the key code of its upper-case key, so 'a' gives 65.
  EXPECT_EQ(us_keyboard_key(U'a')->key_code, 65);
  EXPECT_EQ(us_keyboard_key(U'7')->code, "Digit7");
  EXPECT_EQ(us_keyboard_key(U'"')->code, "Quote");

  EXPECT_EQ(utf8_scalars("a\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80"), (std::u32string{U'a', 0xe9, 0x4e2d, 0x1f600}));
  // Each byte that starts no valid sequence becomes one U+FFFD, including a lead byte cut off at
  // the end: "\xff" "a\xc3" gives FFFD, 'a', FFFD.
  EXPECT_EQ(utf8_scalars("\xff" "a\xc3"), (std::u32string{0xfffd, U'a', 0xfffd}));
  EXPECT_EQ(utf8_scalars("\xed\xa0\x80"), (std::u32string{0xfffd, 0xfffd, 0xfffd}));  // a lone surrogate
  // Encoding then decoding gives back a code point of each UTF-8 length, one to four bytes.
  for (char32_t c : {U'a', U'\u00e9', U'\u4e2d', U'\U0001F600'}) EXPECT_EQ(utf8_scalars(utf8_encode(c)), std::u32string(1, c));
}

// from_json reads camelCase keys, ignores unknown ones such as "extra" and keeps a null
// textContent as null; to_ordered_json writes snake_case keys in a fixed order.
TEST(KeysTest, ElementInfoReading) {
  using nlohmann::json;
  auto info = ElementInfo::from_json(json::parse(
      R"({"tagName":"a","textContent":null,"innerHTML":"x","attributes":[["href","/"],["id","l"]],"extra":1})"));
  ASSERT_TRUE(info);
  EXPECT_EQ(info->to_ordered_json().dump(),
            R"({"tag_name":"a","text_content":null,"inner_html":"x","attributes":[["href","/"],["id","l"]]})");
  struct Bad {
    const char* json;
    const char* error;
  };
  const Bad bad[] = {
      {R"(5)", "invalid type: integer `5`, expected struct ElementInfo"},
      {R"({"attributes":[]})", "missing field `tagName`"},
      {R"({"tagName":"a"})", "missing field `attributes`"},
      {R"({"tagName":1,"attributes":[]})", "invalid type: integer `1`, expected a string"},
      {R"({"tagName":"a","attributes":[["x"]]})", "invalid length 1, expected a tuple of size 2"},
      {R"({"tagName":"a","attributes":{}})", "invalid type: map, expected a sequence"},
      // Floats and strings are named as the JSON writer puts them.
      {R"({"tagName":1e20,"attributes":[]})", "invalid type: floating point `1e+20`, expected a string"},
      {R"({"tagName":"a","attributes":"x\u0001"})", R"(invalid type: string "x\u0001", expected a sequence)"},
  };
  for (const auto& b : bad) {
    auto read = ElementInfo::from_json(json::parse(b.json));
    ASSERT_FALSE(read) << b.json;
    // The whole message is compared, so any change in wording fails the test.
    EXPECT_EQ(read.error(), b.error);
  }
}
