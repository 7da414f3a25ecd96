/*
 * Replaces environment references in YAML text before it is parsed, and reports on what was
 * replaced. One pass copies input to output while tracking just enough YAML state (quotes,
 * comments, flow brackets, block texts) to write each value so that it cannot change the structure
 * around it. Each replacement can be recorded as an Expansion. The later functions read that
 * record to put references back in place of values in error messages and to list variables that
 * were not set.
 */
#include "internal/config/env.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>

#include "internal/config/quote.h"

namespace lantix::config {
namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }
bool IsNameStart(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool IsNameChar(char c) { return IsNameStart(c) || (c >= '0' && c <= '9'); }
bool IsControl(char c) {
  // Without the cast, UTF-8 bytes from 0x80 up would be negative where char is signed and would
  // count as control characters.
  auto u = static_cast<unsigned char>(c);
  return u < 0x20 || u == 0x7F;
}
bool HasControl(std::string_view v, bool allow_tab) {
  for (char c : v) {
    if (IsControl(c) && !(allow_tab && c == '\t')) return true;
  }
  return false;
}

// Leaves no raw line break or quote in the result, so the value stays on one line inside the
// double quotes; an escape byte becomes \x1b.
std::string EscapeDoubleQuoted(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  for (char c : v) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (IsControl(c)) {
          out += fmt::format("\\x{:02x}", static_cast<unsigned char>(c));
        } else {
          out.push_back(c);
        }
    }
  }
  return out;
}

// Where the scanner stands in the YAML text.
enum class Ctx { kPlain, kSingle, kDouble, kComment, kBlockText };

// Serves for a single Run, which moves out_ away. It holds a view of the input and a reference to
// the lookup, so both must outlive it.
class Expander {
 public:
  Expander(std::string_view in, const EnvLookup& env, std::vector<Expansion>* used)
      : in_(in), env_(env), used_(used) {}

  Result<std::string> Run() {
    out_.reserve(in_.size());
    while (pos_ < in_.size()) {
      // Runs before the first character of a line, also when that is the newline of an empty line,
      // since block text state is decided per line.
      if (at_line_start_) BeginLine();
      char c = in_[pos_];
      if (c == '\n') {
        EndLine();
        out_.push_back(c);
        ++pos_;
        ++line_;
        at_line_start_ = true;
        continue;
      }
      // Comments are copied as they stand, so a reference in one is neither looked up nor
      // recorded.
      if (ctx_ == Ctx::kComment) {
        out_.push_back(c);
        ++pos_;
        continue;
      }
      // The escape consumes all three characters, so "$${A}" comes out as "${A}" and is not
      // expanded.
      if (in_.substr(pos_, 3) == "$${") {
        out_ += "${";
        pos_ += 3;
        continue;
      }
      if (in_.substr(pos_, 2) == "${") {
        if (auto st = Reference(); !st) return std::unexpected(st.error());
        continue;
      }
      switch (ctx_) {
        case Ctx::kPlain: Plain(c); break;
        case Ctx::kSingle:
          // A doubled quote is an escaped one and does not end the text, so both are copied
          // together.
          if (c == '\'' && pos_ + 1 < in_.size() && in_[pos_ + 1] == '\'') {
            out_ += "''";
            pos_ += 2;
            continue;
          }
          if (c == '\'') ctx_ = Ctx::kPlain;
          out_.push_back(c);
          break;
        case Ctx::kDouble:
          // Copies the escape as a pair, so \" does not end the text. A backslash before a line
          // break is left out, because the newline must pass through the branch above that counts
          // lines.
          if (c == '\\' && pos_ + 1 < in_.size() && in_[pos_ + 1] != '\n') {
            out_.push_back(c);
            out_.push_back(in_[pos_ + 1]);
            pos_ += 2;
            continue;
          }
          if (c == '"') ctx_ = Ctx::kPlain;
          out_.push_back(c);
          break;
        case Ctx::kBlockText:
        case Ctx::kComment: out_.push_back(c); break;
      }
      ++pos_;
    }
    return std::move(out_);
  }

 private:
  void Plain(char c) {
    // '#' opens a comment only at the line start or after a blank: "a #b" has one, "a#b" does not.
    // The size test comes first and keeps back() off an empty out_.
    if (c == '#' && (out_.size() == line_out_ || IsBlank(out_.back()))) {
      ctx_ = Ctx::kComment;
      comment_out_ = out_.size();
    } else if ((c == '\'' || c == '"') && AtScalarStart()) {
      ctx_ = c == '\'' ? Ctx::kSingle : Ctx::kDouble;
    } else if ((c == '[' || c == '{') && AtScalarStart()) {
      ++flow_depth_;
    } else if ((c == ']' || c == '}') && flow_depth_ > 0) {
      --flow_depth_;
    }
    out_.push_back(c);
  }

  // True when the next character written would begin a YAML node on this line:
  // after indentation, a flow indicator, or a "key: " / "- " / "? " indicator.
  bool AtScalarStart() const {
    size_t j = out_.size();
    while (j > line_out_ && IsBlank(out_[j - 1])) --j;
    bool had_blank = j < out_.size();
    if (j == line_out_) return true;
    char c = out_[j - 1];
    if (c == '[' || c == '{' || c == ',') return true;
    if (c == ':') {
      // A quoted key needs no blank after its colon, as in {"a":1}, while in a:1 the colon is part
      // of the text.
      bool after_quote = j >= line_out_ + 2 && (out_[j - 2] == '"' || out_[j - 2] == '\'');
      return had_blank || after_quote;
    }
    if (c == '-' || c == '?') {
      return had_blank && (j - 1 == line_out_ || IsBlank(out_[j - 2]));
    }
    return false;
  }

  // True when the text from `p` on closes the node a reference stands in.
  bool AtScalarEnd(size_t p) const {
    size_t q = p;
    while (q < in_.size() && IsBlank(in_[q])) ++q;
    if (q == in_.size() || in_[q] == '\n') return true;
    // Needs a blank before the '#'; directly after the reference it belongs to the text.
    if (in_[q] == '#' && q > p) return true;
    if (in_[q] == ':' && (q + 1 == in_.size() || IsBlank(in_[q + 1]) || in_[q + 1] == '\n')) {
      return true;
    }
    // A comma or closing bracket ends a node only within flow brackets; in "k: ${A}, x" the text
    // goes on.
    if (flow_depth_ > 0 && (in_[q] == ',' || in_[q] == ']' || in_[q] == '}')) return true;
    return false;
  }

  void BeginLine() {
    at_line_start_ = false;
    line_out_ = out_.size();
    comment_out_ = std::string::npos;
    if (!block_active_) return;
    size_t q = pos_;
    int indent = 0;
    while (q < in_.size() && in_[q] == ' ') {
      ++q;
      ++indent;
    }
    while (q < in_.size() && IsBlank(in_[q])) ++q;
    bool blank_line = q == in_.size() || in_[q] == '\n';
    // Block text lasts while lines are blank or indented deeper than the node that opened it. With
    // a parent indent of 2, a line at 4 is text and a line at 2 ends the block.
    if (blank_line || indent > block_parent_indent_) {
      ctx_ = Ctx::kBlockText;
    } else {
      block_active_ = false;
      ctx_ = Ctx::kPlain;
    }
  }

  // At the end of an unquoted line: does it open a block text ("key: |", "- >-")?
  void EndLine() {
    // Comments and block text state end with the line, while an open quote carries over to the
    // next one.
    if (ctx_ == Ctx::kComment || ctx_ == Ctx::kBlockText) ctx_ = Ctx::kPlain;
    // block_active_ is tested because ctx_ has just been reset: without it, a block text line
    // ending in " |" would be read as opening a block.
    if (ctx_ != Ctx::kPlain || flow_depth_ > 0 || block_active_) return;
    // Leaves out a trailing comment, so "key: | # note" still ends in the token "|".
    size_t end = comment_out_ == std::string::npos ? out_.size() : comment_out_;
    while (end > line_out_ && IsBlank(out_[end - 1])) --end;
    size_t start = end;
    while (start > line_out_ && !IsBlank(out_[start - 1])) --start;
    std::string_view token(out_.data() + start, end - start);
    // The longest header is three characters, such as "|2-": the style, an indentation digit and a
    // chomping sign.
    if (token.empty() || (token[0] != '|' && token[0] != '>') || token.size() > 3) return;
    for (char t : token.substr(1)) {
      if (t != '-' && t != '+' && (t < '1' || t > '9')) return;
    }
    // The indicator must stand where a value begins.
    size_t j = start;
    while (j > line_out_ && IsBlank(out_[j - 1])) --j;
    if (j != line_out_ && out_[j - 1] != ':' && out_[j - 1] != '-' && out_[j - 1] != '?') return;
    // The block belongs to the node this line introduces: its key's column, or
    // the column of the last "- " when the block is a sequence entry itself.
    size_t k = line_out_;
    int column = 0;
    int last_dash = -1;
    while (k < start) {
      if (out_[k] == ' ') {
        ++k;
        ++column;
      } else if (out_[k] == '-' && k + 1 < out_.size() && IsBlank(out_[k + 1])) {
        last_dash = column;
        ++k;
        ++column;
      } else {
        break;
      }
    }
    // For "- |" the scan reaches the indicator, and the dash column 0 is the parent. For "- key:
    // |" it stops at the key, which gives column 2.
    block_parent_indent_ = k == start && last_dash >= 0 ? last_dash : column;
    block_active_ = true;
  }

  // Messages built here name the reference but not its value, which may be a secret.
  Error Refuse(std::string_view why) const {
    return Error(Code::kInvalid, fmt::format("line {}: {}", line_, why));
  }

  // Handles one reference with pos_ on its '$'. pos_ moves only on success; a refusal ends the
  // whole run.
  Status Reference() {
    size_t p = pos_ + 2;
    size_t name_start = p;
    if (p < in_.size() && IsNameStart(in_[p])) {
      ++p;
      while (p < in_.size() && IsNameChar(in_[p])) ++p;
    }
    std::string_view name = in_.substr(name_start, p - name_start);
    bool has_default = false;
    std::string_view fallback;
    if (in_.substr(p, 2) == ":-") {
      has_default = true;
      size_t d = p + 2;
      size_t close = d;
      // The default ends at the first '}', so it cannot contain one: "${A:-x}y}" yields "x"
      // followed by "y}".
      while (close < in_.size() && in_[close] != '}' && in_[close] != '\n') {
        if (in_.substr(close, 2) == "${") {
          return std::unexpected(Refuse("nested environment references are not supported"));
        }
        ++close;
      }
      if (close == in_.size() || in_[close] != '}') {
        return std::unexpected(Refuse("unterminated environment reference (missing \"}\")"));
      }
      fallback = in_.substr(d, close - d);
      p = close;
    }
    if (p >= in_.size() || in_[p] == '\n') {
      return std::unexpected(Refuse("unterminated environment reference (missing \"}\")"));
    }
    // The name is empty when the first character cannot start one, as in "${1A}"; "${A-B}" stops
    // at the '-' and fails the second test.
    if (name.empty() || in_[p] != '}') {
      return std::unexpected(
          Refuse("invalid environment reference; write ${NAME} or ${NAME:-default}"));
    }
    size_t after = p + 1;

    std::optional<std::string> found = env_ ? env_(name) : std::nullopt;
    std::string value;
    // A variable set to an empty text also falls back to the default, yet does not count as unset
    // below.
    if (found && !found->empty()) {
      value = std::move(*found);
    } else if (has_default) {
      value = std::string(fallback);
    }

    // Recorded before the value is checked against its context, so the record also covers a value
    // that is then refused.
    if (used_ != nullptr) {
      used_->push_back(Expansion{std::string(name), value, line_, !found.has_value() && !has_default});
    }
    std::string ref = fmt::format("${{{}}}", name);
    switch (ctx_) {
      case Ctx::kDouble: out_ += EscapeDoubleQuoted(value); break;
      case Ctx::kSingle:
        if (HasControl(value, true)) {
          return std::unexpected(Refuse(fmt::format(
              "the value of {} holds a line break or control character, which single-quoted "
              "text cannot keep; use double quotes",
              ref)));
        }
        for (char c : value) {
          // Doubling is the only escape single-quoted YAML has, which is why line breaks and
          // control characters were refused above.
          if (c == '\'') out_.push_back('\'');
          out_.push_back(c);
        }
        break;
      case Ctx::kBlockText:
        if (HasControl(value, true)) {
          return std::unexpected(Refuse(fmt::format(
              "the value of {} holds a line break or control character, which a block text "
              "cannot keep; use a double-quoted value",
              ref)));
        }
        out_ += value;
        break;
      case Ctx::kPlain:
      case Ctx::kComment: {
        bool at_start = AtScalarStart();
        // The reference is the whole node, so the value is wrapped in quotes and may hold
        // anything. It thereby reads as a string: 8080 becomes "8080", and an empty value an empty
        // string instead of null.
        if (at_start && AtScalarEnd(after)) {
          out_.push_back('"');
          out_ += EscapeDoubleQuoted(value);
          out_.push_back('"');
        } else if (FitsInPlainText(value, at_start)) {
          out_ += value;
        } else {
          return std::unexpected(Refuse(fmt::format(
              "the value of {} cannot stand inside unquoted text; put the whole value in "
              "double quotes",
              ref)));
        }
        break;
      }
    }
    // Continues behind the reference in the input, so the value is not scanned again: a "${B}" or
    // a quote inside it has no effect.
    pos_ = after;
    return Ok();
  }

  // Whether `value` can be written into the middle of an unquoted YAML text without
  // changing where that text ends or what it means.
  bool FitsInPlainText(std::string_view value, bool at_start) const {
    if (HasControl(value, false)) return false;
    if (value.find('#') != std::string_view::npos) return false;
    for (size_t i = 0; i < value.size(); ++i) {
      if (value[i] == ':' && (i + 1 == value.size() || value[i + 1] == ' ')) return false;
    }
    if (flow_depth_ > 0 && value.find_first_of(",[]{}") != std::string_view::npos) return false;
    // At the start of a node these characters select another kind of node, so for "${HOST}:80" the
    // value "[::1]" is refused.
    if (at_start && !value.empty() &&
        std::string_view("-?:,[]{}#&*!|>'\"%@`").find(value[0]) != std::string_view::npos) {
      return false;
    }
    return true;
  }

  std::string_view in_;
  const EnvLookup& env_;
  std::vector<Expansion>* used_;
  std::string out_;
  size_t pos_ = 0;
  int line_ = 1;
  bool at_line_start_ = true;
  size_t line_out_ = 0;
  size_t comment_out_ = std::string::npos;
  Ctx ctx_ = Ctx::kPlain;
  int flow_depth_ = 0;
  bool block_active_ = false;
  int block_parent_indent_ = 0;
};

}  // namespace

EnvLookup ProcessEnv() {
  return [](std::string_view name) -> std::optional<std::string> {
    // getenv needs a terminated string, which a string_view does not promise.
    std::string key(name);
    const char* v = std::getenv(key.c_str());
    // Missing and empty stay distinct here, as only a missing variable can be marked unset.
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
}

Result<std::string> ExpandEnv(std::string_view text, const EnvLookup& env, std::vector<Expansion>* used) {
  return Expander(text, env, used).Run();
}

// Only text between double quotes in the message is searched; the rest is copied unchanged and the
// error code is kept.
Error HideExpandedValues(const Error& err, const std::vector<Expansion>& used) {
  if (used.empty()) return err;
  // Values as they appear inside a quoted text of a message, longest first so a
  // value that contains another is replaced whole.
  std::vector<std::pair<std::string, std::string>> forms;
  for (const Expansion& e : used) {
    if (e.value.empty()) continue;
    // QuoteText gives the value the escapes it would have in a message; its outer quotes are then
    // cut off so that it can match within a longer text.
    std::string quoted = QuoteText(e.value);
    forms.emplace_back(quoted.substr(1, quoted.size() - 2), "${" + e.name + "}");
  }
  std::sort(forms.begin(), forms.end(),
            [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });

  const std::string& msg = err.message();
  std::string out;
  out.reserve(msg.size());
  size_t i = 0;
  while (i < msg.size()) {
    if (msg[i] != '"') {
      out.push_back(msg[i++]);
      continue;
    }
    size_t end = i + 1;
    while (end < msg.size() && msg[end] != '"') end += msg[end] == '\\' ? 2 : 1;
    if (end >= msg.size()) {
      out.append(msg, i, std::string::npos);
      break;
    }
    std::string inner = msg.substr(i + 1, end - i - 1);
    for (const auto& [form, ref] : forms) {
      if (inner == form) {
        inner = ref;
        break;
      }
      // Short values are replaced only as an entire quoted text; a value like "80" would otherwise
      // match inside unrelated ones.
      if (form.size() < 4) continue;
      // The search resumes behind the inserted reference, so a value that occurs in its own
      // variable name cannot loop forever.
      for (size_t at = inner.find(form); at != std::string::npos; at = inner.find(form, at + ref.size())) {
        inner.replace(at, form.size(), ref);
      }
    }
    out += '"' + inner + '"';
    i = end + 1;
  }
  return Error(err.code(), std::move(out));
}

// Lists each name once, in order of first use.
std::vector<std::string> UnsetVariables(const std::vector<Expansion>& used) {
  std::vector<std::string> names;
  for (const Expansion& e : used) {
    if (e.unset && std::find(names.begin(), names.end(), e.name) == names.end()) names.push_back(e.name);
  }
  return names;
}

std::vector<std::string> UnsetVariablesOnLine(const std::vector<Expansion>& used, int line) {
  std::vector<std::string> names;
  for (const Expansion& e : used) {
    if (e.unset && e.line == line && std::find(names.begin(), names.end(), e.name) == names.end()) {
      names.push_back(e.name);
    }
  }
  return names;
}

}  // namespace lantix::config
