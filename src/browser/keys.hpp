#pragma once
// The two key tables of keyboard input: the named keys a single key press knows, and the US
// keyboard used to type text character by character.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace dalu::browser {

// One key as Input.dispatchKeyEvent describes it. `key_code` goes out as both
// windowsVirtualKeyCode and nativeVirtualKeyCode.
struct KeyDefinition {
  std::string key;
  std::string code;
  int key_code = 0;
  std::optional<std::string> text;  // the text of the key-down event, when the key makes one
};

// A key press by name: one of the 18 named keys (exact, case counts), or any other key of exactly
// one byte, which is its own code and text with the byte's value as key code. Nothing otherwise.
std::optional<KeyDefinition> resolve_key_press(std::string_view key);

// The US keyboard entry of one typed character (a Unicode scalar value): every printable ASCII
// character and NUL have one; line breaks, tab and everything outside ASCII have none.
std::optional<KeyDefinition> us_keyboard_key(char32_t character);

// Splits UTF-8 text into Unicode scalar values; an invalid byte becomes U+FFFD.
std::u32string utf8_scalars(std::string_view text);

// One scalar value as UTF-8.
std::string utf8_encode(char32_t character);

}  // namespace dalu::browser
