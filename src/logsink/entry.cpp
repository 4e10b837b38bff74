/*
 * Turns a LogEntry into the pieces the logger joins into one buffer: the source's directory
 * levels, the UTC day file name and the tab-separated record line. Checking a source leaves the
 * output string as it came in on failure, so callers can append to a shared buffer. Tags and
 * message are rewritten so that neither field can hold a tab, CR or LF, and the tags field holds
 * commas only as separators; a tag byte that does not begin well-formed UTF-8 is copied unchanged.
 */
#include "logsink/entry.hpp"

#include <fmt/format.h>

namespace dalu::logsink {
namespace {

// Unicode White_Space code points.
bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Length of the well-formed UTF-8 sequence at s[i] and its code point; 0 when not well formed.
std::size_t decode_utf8(std::string_view s, std::size_t i, char32_t& cp) {
  // Bytes past s[i] are read only after the length check below, so b(k) stays inside s.
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  unsigned char c = b(0);
  std::size_t n;
  if (c < 0x80) {
    cp = c;
    return 1;
  } else if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    if ((b(k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(k) & 0x3F);
  }
  // Rejects overlong three- and four-byte forms, UTF-16 surrogates and code points above U+10FFFF;
  // e.g. E0 80 80 decodes to 0, which is below 0x800, and is refused.
  if ((n == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF))) {
    return 0;
  }
  return n;
}

}  // namespace

std::uint64_t epoch_seconds(std::chrono::system_clock::time_point t) {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  // A time before the epoch gives a negative count, which is clamped to 0.
  return s > 0 ? static_cast<std::uint64_t>(s) : 0;
}

Result<void> append_source_dirs(std::string_view src, std::string& dir) {
  if (src.empty()) return LoggerError::invalid_src(std::string(src));
  std::size_t parts = 0;
  // base marks where this call began appending, so every error path can cut dir back to it.
  const std::size_t base = dir.size();
  std::size_t start = 0;
  while (true) {
    std::size_t dot = src.find('.', start);
    std::string_view part = src.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // An empty part comes from a leading, trailing or doubled dot, e.g. "a..b" or "a.".
    if (part.empty() || part.find_first_of("/\\") != std::string_view::npos) {
      dir.resize(base);
      return LoggerError::invalid_src(std::string(src));
    }
    ++parts;
    dir += '/';
    dir += part;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  // Depth is checked only after every part has been appended: "a.b.c.d" appends /a/b/c/d, is then
  // cut back and reports 4 parts, while "a..b.c.d" is reported as invalid instead.
  if (parts > 3) {
    dir.resize(base);
    return LoggerError::src_too_deep(std::string(src), parts);
  }
  return {};
}

std::string day_file_name(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  auto secs = epoch_seconds(t);
  // Integer division by 86400 gives the UTC day number; e.g. 86400 seconds is day 1, 2 January
  // 1970, giving "01-02.log".
  year_month_day ymd{sys_days{days{static_cast<std::int64_t>(secs / 86400)}}};
  return fmt::format("{:02}-{:02}.log", static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
}

void append_tags_field(const std::vector<std::string>& tags, std::string& out) {
  if (tags.empty()) {
    out += '-';
    return;
  }
  bool first = true;
  for (const std::string& tag : tags) {
    if (!first) out += ',';
    first = false;
    std::size_t i = 0;
    while (i < tag.size()) {
      char32_t cp;
      std::size_t n = decode_utf8(tag, i, cp);
      if (n == 0) {  // not UTF-8: kept as it is
        out += tag[i++];
        continue;
      }
      // Commas and whitespace are dropped, not replaced: "a b,c" becomes "abc", and a tag made
      // only of them leaves an empty slot, so {" ", "x"} gives ",x".
      if (cp != U',' && !is_unicode_space(cp)) out.append(tag, i, n);
      i += n;
    }
  }
}

void append_message_field(std::string_view message, std::string& out) {
  std::size_t run = 0;  // start of the current stretch copied unchanged
  for (std::size_t i = 0; i < message.size(); ++i) {
    char c = message[i];
    if (c != '\t' && c != '\n' && c != '\r') continue;
    out.append(message.data() + run, i - run);
    if (c == '\t') {
      out += ' ';
    } else {
      out += "[BR]";
      // CRLF counts as one break: "a\r\nb" gives "a[BR]b", while "a\n\rb" gives "a[BR][BR]b".
      if (c == '\r' && i + 1 < message.size() && message[i + 1] == '\n') ++i;
    }
    run = i + 1;
  }
  out.append(message.data() + run, message.size() - run);
}

void append_record_line(const LogEntry& entry, std::uint64_t now_secs, std::string& out) {
  // An epoch_secs of 0 takes the caller's now_secs, so no line is written with a time of 0 from
  // that field.
  std::uint32_t secs = entry.epoch_secs != 0 ? entry.epoch_secs : static_cast<std::uint32_t>(now_secs);
  fmt::format_to(std::back_inserter(out), "{}\t{}\t{}\t", secs, entry.aux, static_cast<unsigned>(entry.level));
  append_tags_field(entry.tags, out);
  out += '\t';
  append_message_field(entry.message, out);
  out += '\n';
}

}  // namespace dalu::logsink
