/*
 * Turns key names and typed characters into key descriptions, and converts between UTF-8 text and
 * Unicode scalar values. resolve_key_press looks a name up in the fixed named-key table and
 * otherwise accepts one ASCII byte as its own key. us_keyboard_key maps one printable ASCII scalar
 * to its US layout key through us_key, and builds the code itself for letters and digits. No state
 * is shared: every function works only on its arguments and constant tables.
 */
#include "browser/keys.hpp"

#include <array>

namespace dalu::browser {

namespace {

// One row of the named-key table: the name a caller passes, the code sent with it, its key code,
// and the text its key-down event types. The modifier rows send the left-hand key's code.
struct NamedKey {
  std::string_view name;
  std::string_view code;
  int key_code;
  std::string_view text;  // empty: no text
};

// Looked up by exact, case-sensitive name; only Enter, Tab and Space type text.
constexpr std::array<NamedKey, 18> kNamedKeys{{
    {"Enter", "Enter", 13, "\r"},
    {"Tab", "Tab", 9, "\t"},
    {"Space", "Space", 32, " "},
    {"Escape", "Escape", 27, ""},
    {"Backspace", "Backspace", 8, ""},
    {"Delete", "Delete", 46, ""},
    {"ArrowUp", "ArrowUp", 38, ""},
    {"ArrowDown", "ArrowDown", 40, ""},
    {"ArrowLeft", "ArrowLeft", 37, ""},
    {"ArrowRight", "ArrowRight", 39, ""},
    {"Home", "Home", 36, ""},
    {"End", "End", 35, ""},
    {"PageUp", "PageUp", 33, ""},
    {"PageDown", "PageDown", 34, ""},
    {"Shift", "ShiftLeft", 16, ""},
    {"Control", "ControlLeft", 17, ""},
    {"Alt", "AltLeft", 18, ""},
    {"Meta", "MetaLeft", 91, ""},
}};

// Code and key code of the US keyboard key that types a printable ASCII character.
struct UsKey {
  std::string_view code;
  int key_code;
};

// Letters of either case share the upper-case key code, e.g. 'q' gives 'q' - 'a' + 65 = 81, and
// digits use their own character value ('7' gives 55); their codes are left empty for
// us_keyboard_key to build. A shifted symbol gets the same code and key code as the unshifted key
// that types it, so '!' and '1' both land on Digit1, 49.
UsKey us_key(char c) {
  if (c >= 'a' && c <= 'z') return {"", c - 'a' + 65};
  if (c >= 'A' && c <= 'Z') return {"", c - 'A' + 65};
  if (c >= '0' && c <= '9') return {"", c};
  switch (c) {
    case ' ': return {"Space", 32};
    case ')': return {"Digit0", 48};
    case '!': return {"Digit1", 49};
    case '@': return {"Digit2", 50};
    case '#': return {"Digit3", 51};
    case '$': return {"Digit4", 52};
    case '%': return {"Digit5", 53};
    case '^': return {"Digit6", 54};
    case '&': return {"Digit7", 55};
    case '*': return {"Digit8", 56};
    case '(': return {"Digit9", 57};
    case ';': case ':': return {"Semicolon", 186};
    case '=': case '+': return {"Equal", 187};
    case ',': case '<': return {"Comma", 188};
    case '-': case '_': return {"Minus", 189};
    case '.': case '>': return {"Period", 190};
    case '/': case '?': return {"Slash", 191};
    case '`': case '~': return {"Backquote", 192};
    case '[': case '{': return {"BracketLeft", 219};
    case '\\': case '|': return {"Backslash", 220};
    case ']': case '}': return {"BracketRight", 221};
    case '\'': case '"': return {"Quote", 222};
  }
  // A character with no US key here gets an empty code and key code 0.
  return {"", 0};
}

}  // namespace

std::optional<KeyDefinition> resolve_key_press(std::string_view key) {
  for (const NamedKey& named : kNamedKeys) {
    if (named.name != key) continue;
    KeyDefinition def{std::string(named.name), std::string(named.code), named.key_code, std::nullopt};
    if (!named.text.empty()) def.text = std::string(named.text);
    return def;
  }
  // Any name not in the table must be exactly one byte, so "enter" or "F1" resolve to nothing.
  if (key.size() != 1) return std::nullopt;
  const auto byte = static_cast<unsigned char>(key[0]);
  if (byte > 127) return std::nullopt;  // half of a longer character
  // The byte is key, code and text at once, and its value is the key code: "a" gives key code 97.
  return KeyDefinition{std::string(key), std::string(key), byte, std::string(key)};
}

std::optional<KeyDefinition> us_keyboard_key(char32_t character) {
  // NUL is accepted as a special case, as key and text "\0" with no code and key code 0, before
  // the range check would refuse it.
  if (character == 0) return KeyDefinition{std::string(1, '\0'), "", 0, std::string(1, '\0')};
  if (character < 0x20 || character > 0x7e) return std::nullopt;
  const char c = static_cast<char>(character);
  UsKey k = us_key(c);
  std::string code(k.code);
  // Letters and digits get their code here because us_key leaves it empty: 'q' and 'Q' both become
  // KeyQ, and '5' becomes Digit5.
  if (c >= 'a' && c <= 'z') code = std::string("Key") + static_cast<char>(c - 'a' + 'A');
  if (c >= 'A' && c <= 'Z') code = std::string("Key") + c;
  if (c >= '0' && c <= '9') code = std::string("Digit") + c;
  return KeyDefinition{std::string(1, c), std::move(code), k.key_code, std::string(1, c)};
}

std::u32string utf8_scalars(std::string_view text) {
  // The smallest scalar each sequence length may encode, indexed by the count of continuation
  // bytes; a smaller value is an overlong form and is refused.
  static constexpr char32_t kMinimum[] = {0, 0x80, 0x800, 0x10000};
  std::u32string out;
  // A byte yields at most one scalar, so the output never needs more than this.
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t extra = 0;
    char32_t cp = lead;
    if (lead >= 0xc2 && lead <= 0xdf) {
      extra = 1, cp = lead & 0x1f;
    } else if (lead >= 0xe0 && lead <= 0xef) {
      extra = 2, cp = lead & 0x0f;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
      extra = 3, cp = lead & 0x07;
    } else if (lead >= 0x80) {
      // Marks continuation bytes and leads that start no valid sequence, such as 0xc0 and 0xc1,
      // whose two-byte forms are always overlong. Valid becomes false at once, and the
      // short-circuit below keeps kMinimum[4] from being read.
      extra = 4;  // a byte no character starts with
    }
    // Every continuation byte must lie inside the text; a sequence cut off at the end is invalid.
    bool valid = extra < 4 && i + extra < text.size();
    for (std::size_t k = 1; valid && k <= extra; ++k) {
      const auto b = static_cast<unsigned char>(text[i + k]);
      valid = (b & 0xc0) == 0x80;
      // Each continuation byte adds six bits: C3 A9 gives (0x03 << 6) | 0x29 = 0xE9.
      cp = (cp << 6) | (b & 0x3f);
    }
    // Overlong forms, values past U+10FFFF and surrogates are refused, along with broken
    // sequences.
    if (!valid || cp < kMinimum[extra] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) {
      out.push_back(0xfffd);
      // Only the lead byte is consumed, so the next byte is read again as a possible lead: a
      // truncated E2 82 becomes two U+FFFD.
      ++i;
      continue;
    }
    out.push_back(cp);
    i += extra + 1;
  }
  return out;
}

std::string utf8_encode(char32_t c) {
  std::string out;
  // The length follows from the value: U+20AC becomes E2 82 AC, three bytes, and anything from
  // U+10000 up takes the four-byte form.
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xc0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3f));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xe0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (c & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (c & 0x3f));
  }
  return out;
}

}  // namespace dalu::browser
