#include "internal/logging/format.h"

#include <fmt/format.h>

namespace lantix::logging {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Decodes one UTF-8 sequence at s[i]. Returns its length and sets `cp`, or returns
// 0 for a byte that does not start a well-formed sequence (overlong forms,
// surrogates and values past U+10FFFF are ill-formed).
size_t DecodeUTF8(std::string_view s, size_t i, char32_t& cp) {
  auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  size_t len;
  char32_t min;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

// C0 controls, DEL and the C1 controls (which some terminals act on).
bool IsControl(char32_t cp) { return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F); }

void AppendUnicodeEscape(std::string& out, char32_t cp) {
  out += "\\u00";
  out += kHex[(cp >> 4) & 0xF];
  out += kHex[cp & 0xF];
}

bool ShortEscape(std::string& out, char32_t cp) {
  switch (cp) {
    case '\n': out += "\\n"; return true;
    case '\r': out += "\\r"; return true;
    case '\t': out += "\\t"; return true;
    default: return false;
  }
}

void AppendTimeAndLevel(std::string& out, Time time, Level level) {
  out += FormatRFC3339(time);
  out += ' ';
  switch (level) {
    case Level::kDebug: out += "DEBUG"; break;
    case Level::kInfo: out += "INFO "; break;
    case Level::kWarn: out += "WARN "; break;
    case Level::kError: out += "ERROR"; break;
  }
}

}  // namespace

void AppendJSONString(std::string& out, std::string_view s) {
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    char32_t cp;
    size_t len = DecodeUTF8(s, i, cp);
    if (len == 0) {
      out += "\xEF\xBF\xBD";  // U+FFFD for a byte that is not UTF-8
      ++i;
      continue;
    }
    if (cp == '"') {
      out += "\\\"";
    } else if (cp == '\\') {
      out += "\\\\";
    } else if (IsControl(cp)) {
      if (!ShortEscape(out, cp)) AppendUnicodeEscape(out, cp);
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  out += '"';
}

void AppendTextValue(std::string& out, std::string_view s, bool allow_spaces) {
  bool plain = !s.empty();
  for (size_t i = 0; plain && i < s.size();) {
    char32_t cp;
    size_t len = DecodeUTF8(s, i, cp);
    if (len == 0 || IsControl(cp) || cp == '"' || cp == '=' || cp == '\\' ||
        (cp == ' ' && !allow_spaces)) {
      plain = false;
    }
    i += len == 0 ? 1 : len;
  }
  if (plain && allow_spaces && (s.front() == ' ' || s.back() == ' ')) plain = false;
  if (plain) {
    out.append(s);
    return;
  }
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    char32_t cp;
    size_t len = DecodeUTF8(s, i, cp);
    if (len == 0) {
      auto b = static_cast<unsigned char>(s[i]);
      out += "\\x";
      out += kHex[b >> 4];
      out += kHex[b & 0xF];
      ++i;
      continue;
    }
    if (cp == '"') {
      out += "\\\"";
    } else if (cp == '\\') {
      out += "\\\\";
    } else if (IsControl(cp)) {
      if (!ShortEscape(out, cp)) AppendUnicodeEscape(out, cp);
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  out += '"';
}

namespace {

void AppendJSONValue(std::string& out, const Field& f) {
  switch (f.kind()) {
    case Field::Kind::kString:
    case Field::Kind::kError:
      AppendJSONString(out, f.text());
      break;
    case Field::Kind::kInt:
    case Field::Kind::kDuration:
      fmt::format_to(std::back_inserter(out), "{}", f.integer());
      break;
    case Field::Kind::kUint:
      fmt::format_to(std::back_inserter(out), "{}", f.uinteger());
      break;
    case Field::Kind::kBool:
      out += f.integer() ? "true" : "false";
      break;
  }
}

void AppendTextField(std::string& out, const Field& f) {
  switch (f.kind()) {
    case Field::Kind::kString:
    case Field::Kind::kError:
      AppendTextValue(out, f.text(), false);
      break;
    case Field::Kind::kInt:
    case Field::Kind::kDuration:
      fmt::format_to(std::back_inserter(out), "{}", f.integer());
      break;
    case Field::Kind::kUint:
      fmt::format_to(std::back_inserter(out), "{}", f.uinteger());
      break;
    case Field::Kind::kBool:
      out += f.integer() ? "true" : "false";
      break;
  }
}

}  // namespace

std::string FieldsJSON(std::span<const Field* const> fields) {
  if (fields.empty()) return {};
  std::string out = "{";
  bool first = true;
  for (const Field* f : fields) {
    if (!first) out += ',';
    first = false;
    AppendJSONString(out, f->key());
    out += ':';
    AppendJSONValue(out, *f);
  }
  out += '}';
  return out;
}

std::string FormatJSONLine(Time time, Level level, std::string_view message,
                           std::span<const Field* const> fields) {
  std::string out;
  out.reserve(96 + message.size() + fields.size() * 24);
  out += "{\"level\":\"";
  out += LevelName(level);
  out += "\",\"time\":\"";
  out += FormatRFC3339(time);
  out += "\",\"message\":";
  AppendJSONString(out, message);
  for (const Field* f : fields) {
    out += ',';
    AppendJSONString(out, f->key());
    out += ':';
    AppendJSONValue(out, *f);
  }
  out += "}\n";
  return out;
}

std::string FormatTextLine(Time time, Level level, std::string_view message,
                           std::span<const Field* const> fields) {
  std::string out;
  out.reserve(64 + message.size() + fields.size() * 24);
  AppendTimeAndLevel(out, time, level);
  out += ' ';
  AppendTextValue(out, message, true);
  for (const Field* f : fields) {
    out += ' ';
    AppendTextValue(out, f->key(), false);
    out += '=';
    AppendTextField(out, *f);
  }
  out += '\n';
  return out;
}

}  // namespace lantix::logging
