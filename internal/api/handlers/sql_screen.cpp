/*
 * Screens SQL dump text piece by piece and stops at the first construct that a restore must not
 * run. checkFragment scans bytes with a lexer whose state lives in the object, so quotes, comments
 * and COPY rows can span calls. Finished words pass through flushToken to addToken, which judges
 * each by its position in the statement, while semicolons go to endStatement, which closes the
 * COPY rules and resets the per-statement state. Fragments must arrive in order, and finish must
 * follow the last one, because it judges what is still open or unflushed.
 */
#include "internal/api/handlers/sql_screen.h"

#include <cstring>

namespace lantix::api::handlers {

namespace {

// Bytes of 0x80 and above are letters, as the server's and psql's lexers take them:
// otherwise a name written in another script would end a word where psql sees none.
inline bool IsLetter(unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c >= 0x80; }
inline bool IsDigit(unsigned char c) { return c >= '0' && c <= '9'; }
inline bool IsWordStart(unsigned char c) { return IsLetter(c) || c == '_'; }
// A dollar sign continues a word, so a$b$ is one word and opens no dollar quote.
inline bool IsWordCont(unsigned char c) { return IsLetter(c) || IsDigit(c) || c == '_' || c == '$'; }
inline bool IsSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsSpace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && IsSpace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

std::unexpected<RestoreError> Prohibited(std::string_view what) {
  std::string msg(kErrRestoreProhibitedSQL);
  msg += ": ";
  msg += what;
  return std::unexpected(RestoreError{RestoreFault::kProhibitedSQL, std::move(msg)});
}

// Used for text that is malformed or over a limit, as distinct from a statement refused by
// Prohibited.
std::unexpected<RestoreError> Invalid(std::string_view msg) {
  return std::unexpected(RestoreError{RestoreFault::kInvalid, std::string(msg)});
}

// The marker lines pg_dump writes around a dump: "\restrict" or "\unrestrict", one
// space, and one word of letters and digits. Anything more on the line would be
// further meta-commands to psql.
bool IsMarkerLine(std::string_view t) {
  std::string_view rest;
  if (t.starts_with("\\restrict ")) {
    // Ten is the length of the prefix with its backslash and space; the longer prefix below takes
    // twelve.
    rest = t.substr(10);
  } else if (t.starts_with("\\unrestrict ")) {
    rest = t.substr(12);
  } else {
    return false;
  }
  if (rest.empty()) return false;
  for (unsigned char c : rest)
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || IsDigit(c))) return false;
  return true;
}

bool IsOneOf(std::string_view w, std::initializer_list<std::string_view> set) {
  for (auto s : set)
    if (w == s) return true;
  return false;
}

}  // namespace

// at_line_start says the fragment begins a line and complete says it ends one; a long line may
// come in several fragments. Success means only that nothing has been refused so far.
RestoreStatus sqlScreenState::checkFragment(std::string_view f, bool at_line_start, bool complete) {
  // COPY rows are data, so quotes and backslashes in them must not reach the lexer. The end marker
  // counts only as a whole line, not as a piece of a longer row.
  if (inCopyData) {
    if (at_line_start && complete && Trim(f) == "\\.") inCopyData = false;
    return {};
  }
  if (inLineComment) {
    if (complete) inLineComment = false;
    return {};
  }
  // Marker lines have to be let through here, since the scan below refuses a backslash in plain
  // text.
  if (at_line_start && !inLiteral()) {
    std::string_view t = Trim(f);
    if (!t.empty() && t.front() == '\\') {
      if (IsMarkerLine(t)) return {};
      return Prohibited("psql meta-command");
    }
  }
  const size_t n = f.size();
  size_t i = 0;
  while (i < n) {
    const unsigned char c = static_cast<unsigned char>(f[i]);
    if (commentDepth > 0) {
      if (c == '/' && i + 1 < n && f[i + 1] == '*') {
        commentDepth++;
        i += 2;
      } else if (c == '*' && i + 1 < n && f[i + 1] == '/') {
        commentDepth--;
        i += 2;
      } else {
        i++;
      }
      continue;
    }
    if (!dollarTag.empty()) {
      // dollarTag holds the whole closing delimiter, such as $fn$, and tagMatch counts how many of
      // its bytes have matched. Both persist between calls, so a delimiter cut by a fragment
      // boundary is still found.
      if (tagMatch == 0) {
        // Nothing but the delimiter's first byte matters inside the body.
        const void* p = std::memchr(f.data() + i, dollarTag[0], n - i);
        if (!p) {
          i = n;
          continue;
        }
        i = static_cast<size_t>(static_cast<const char*>(p) - f.data());
      }
      if (f[i] == dollarTag[tagMatch]) {
        if (++tagMatch == dollarTag.size()) {
          dollarTag.clear();
          tagMatch = 0;
        }
        i++;
      } else if (tagMatch > 0) {
        // The index stays put so that this byte can start a new match. With $fn$ and the text
        // "$f$fn$", the second dollar fails against n, is looked at again, and begins the real
        // delimiter.
        tagMatch = 0;
      } else {
        i++;
      }
      continue;
    }
    if (inSingleQuote) {
      if (escapeNext) {
        escapeNext = false;
        i++;
        continue;
      }
      if (escapeString && c == '\\') {
        escapeNext = true;
        i++;
        continue;
      }
      if (c == '\'') {
        // Whether this quote ends a standard string depends on a setting the dump
        // itself can change (standard_conforming_strings): psql and this screening
        // could then disagree on where the string ends.
        if (!escapeString && prevBackslash) return Prohibited("backslash before a quote in a string");
        prevBackslash = false;
        if (i + 1 < n && f[i + 1] == '\'') {
          i += 2;
          continue;
        }
        inSingleQuote = false;
        escapeString = false;
        i++;
        continue;
      }
      prevBackslash = c == '\\';
      i++;
      continue;
    }
    if (inDoubleQuote) {
      if (c == '"') {
        if (i + 1 < n && f[i + 1] == '"') {
          // Past the limit the name is only flagged, while the scan goes on to find its closing
          // quote.
          if (quoted.size() < kMaxWord) quoted.push_back('"');
          else quotedTooLong = true;
          i += 2;
          continue;
        }
        inDoubleQuote = false;
        i++;
        if (auto st = closeQuotedIdentifier(); !st) return st;
        continue;
      }
      if (quoted.size() < kMaxWord) quoted.push_back(static_cast<char>(c));
      else quotedTooLong = true;
      i++;
      continue;
    }
    if (!tagCandidate.empty()) {
      if (c == '$') {
        dollarTag = tagCandidate;
        dollarTag.push_back('$');
        tagCandidate.clear();
        tagMatch = 0;
        i++;
        continue;
      }
      // A digit cannot come first in a tag, so the parameter $1 drops the candidate and is read as
      // plain text, whereas $a1$ opens a quote.
      if (IsLetter(c) || c == '_' || (IsDigit(c) && tagCandidate.size() > 1)) {
        if (tagCandidate.size() >= kMaxDollarTag) return Invalid("dollar-quote tag exceeds restore parser limit");
        tagCandidate.push_back(static_cast<char>(c));
        i++;
        continue;
      }
      tagCandidate.clear();
      continue;  // examined again as plain text
    }
    if (!word.empty() || wordTooLong) {
      if (IsWordCont(c)) {
        // The rest of the word at once.
        size_t j = i + 1;
        while (j < n && IsWordCont(static_cast<unsigned char>(f[j]))) j++;
        if (!wordTooLong) {
          if (word.size() + (j - i) <= kMaxWord) word.append(f.data() + i, j - i);
          else wordTooLong = true;
        }
        i = j;
        continue;
      }
      // Only a lone E directly before the quote makes an escape string. This is decided before
      // flushToken, which clears the word.
      bool escape = !wordTooLong && (word == "E" || word == "e") && c == '\'';
      if (auto st = flushToken(); !st) return st;
      if (escape) escapeString = true;
      continue;  // examined again as plain text
    }
    // Plain text.
    if (c == '-' && i + 1 < n && f[i + 1] == '-') {
      inLineComment = true;
      // Leaves the flag set if the line continues in another fragment; the code after the loop
      // clears it when the line is complete.
      break;
    }
    if (c == '/' && i + 1 < n && f[i + 1] == '*') {
      commentDepth = 1;
      i += 2;
      continue;
    }
    if (!IsSpace(c)) {
      // The language must be a bare word that addToken can check, so LANGUAGE 'c' and LANGUAGE "c"
      // are both refused.
      if (pendingLanguage && !IsWordStart(c)) return Prohibited("LANGUAGE");
      // State 1 means COPY was just read and nothing has followed it. "COPY (SELECT" therefore
      // marks a query, while in "COPY t (a)" the t moves the state to 2 before the parenthesis.
      if (copyState == 1) {
        copyState = 2;
        if (c == '(') copyQuery = true;
      }
    }
    switch (c) {
      case '\'':
        inSingleQuote = true;
        prevBackslash = false;
        i++;
        continue;
      case '"':
        inDoubleQuote = true;
        quoted.clear();
        quotedTooLong = false;
        i++;
        continue;
      case '$':
        tagCandidate.assign(1, '$');
        i++;
        continue;
      case ';':
        if (auto st = endStatement(); !st) return st;
        i++;
        continue;
      case '(':
        parenDepth++;
        i++;
        continue;
      case ')':
        if (parenDepth > 0) parenDepth--;
        i++;
        continue;
      case '\\':
        // psql takes a backslash anywhere in plain text for a meta-command.
        return Prohibited("psql meta-command");
      default: break;
    }
    if (IsWordStart(c)) word.push_back(static_cast<char>(c));
    i++;
  }
  // A line end also ends a word. Without the flush, COPY on one line and t on the next would join
  // into COPYt; in an incomplete fragment the word stays open for the next call.
  if (complete) {
    tagCandidate.clear();
    if (!inLiteral()) {
      if (auto st = flushToken(); !st) return st;
    }
    inLineComment = false;
    if (inSingleQuote) {
      // The line feed was the string's next character: a backslash before it escaped
      // the line feed, not what follows on the next line.
      escapeNext = false;
      prevBackslash = false;
    }
  }
  return {};
}

RestoreStatus sqlScreenState::flushToken() {
  if (word.empty() && !wordTooLong) return {};
  RestoreStatus st;
  if (!wordTooLong) st = addToken(word);
  word.clear();
  wordTooLong = false;
  return st;
}

// Works on an upper-cased copy, so the rules ignore case. k is the one-based position of the word
// in its statement.
RestoreStatus sqlScreenState::addToken(std::string_view w) {
  sawToken = true;
  current.assign(w);
  for (char& ch : current)
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 32);
  const std::string_view up = current;
  const size_t k = ++tokenCount;
  // Only the first words are kept: a statement of any length takes bounded memory.
  if (k <= kKeptTokens) {
    // Slots are reused across statements and endStatement resets only tokenCount, so entries
    // beyond the count are stale. Each rule below checks k before it reads a later slot.
    if (tokens.size() < k) tokens.emplace_back();
    tokens[k - 1] = current;
  }
  const std::string_view first = tokens[0];
  const std::string_view previous = prevToken;
  if (pendingLanguage) {
    pendingLanguage = false;
    if (up != "PLPGSQL" && up != "SQL") return Prohibited("LANGUAGE " + std::string(up));
  }
  if (copyState == 1) copyState = 2;
  if (k == 1) {
    // These are refused only as a statement's first word, so the END of a CASE expression passes.
    if (IsOneOf(up, {"DO", "END", "LOAD", "GRANT", "START", "ABORT", "BEGIN", "COMMIT", "REVOKE", "ROLLBACK",
                     "SAVEPOINT"}))
      return Prohibited(up);
    if (up == "COPY") copyState = 1;
  }
  if (k == 2) {
    if ((first == "CREATE" || first == "ALTER") && (up == "ROLE" || up == "USER"))
      return Prohibited(std::string(first) + " " + std::string(up));
    if (first == "REASSIGN" && up == "OWNED") return Prohibited("REASSIGN OWNED");
    if (first == "ALTER" && up == "SYSTEM") return Prohibited("ALTER SYSTEM");
  }
  if (k >= 2 && previous == "FROM" && up == "PROGRAM") return Prohibited("FROM PROGRAM");
  if (first == "COPY" && k >= 2) {
    if (up == "TO") return Prohibited("COPY TO");
    // Only the word right after the first FROM decides: "COPY t (a) FROM stdin" sets
    // copyFromStdin, which endStatement later requires.
    if (copyExpectStdin) {
      copyExpectStdin = false;
      copyFromStdin = up == "STDIN";
    } else if (up == "FROM" && !copyFromSeen) {
      copyFromSeen = copyExpectStdin = true;
    }
  }
  if (first == "SET" && k >= 2) {
    const std::string_view second = tokens[1];
    if (k == 2 && up == "ROLE") return Prohibited("SET ROLE");
    if (k == 3 && (second == "SESSION" || second == "LOCAL") && up == "ROLE") return Prohibited("SET ROLE");
    if (k == 3 && second == "SESSION" && up == "AUTHORIZATION") return Prohibited("SET SESSION AUTHORIZATION");
    // The four-word form, SET LOCAL SESSION AUTHORIZATION.
    if (k == 4 && second == "LOCAL" && std::string_view(tokens[2]) == "SESSION" && up == "AUTHORIZATION")
      return Prohibited("SET SESSION AUTHORIZATION");
  }
  if (up == "LO_IMPORT" || up == "LO_EXPORT") return Prohibited(up);
  if (up == "LANGUAGE" && (first == "CREATE" || first == "ALTER") && k >= 2) {
    // A routine's or a language's own statement: CREATE [OR REPLACE] FUNCTION ...
    // LANGUAGE x, CREATE [OR REPLACE] [TRUSTED] [PROCEDURAL] LANGUAGE x.
    if (routineWord || languagePrefix) pendingLanguage = true;
  }
  if (k >= 2 && (first == "CREATE" || first == "ALTER")) {
    if (IsOneOf(up, {"FUNCTION", "PROCEDURE", "ROUTINE", "TRANSFORM"})) routineWord = true;
    // Runs after the LANGUAGE test, which must see the prefix as it stood before this word. In
    // CREATE TRUSTED LANGUAGE x it is still true, but in CREATE TABLE t (language text) the word
    // TABLE has cleared it, so the column name passes.
    if (!IsOneOf(up, {"OR", "REPLACE", "TRUSTED", "PROCEDURAL"})) languagePrefix = false;
  }
  // Keeps the word for the next call and recycles the old buffer. The views up and previous no
  // longer show their words after this, so no rule may follow.
  prevToken.swap(current);
  return {};
}

// Quoted names add no token, so the large-object functions need their own check here. Case is
// folded, so "Lo_Import" is refused as well.
RestoreStatus sqlScreenState::closeQuotedIdentifier() {
  if (!quotedTooLong) {
    std::string low = quoted;
    for (char& ch : low)
      if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch + 32);
    if (low == "lo_import" || low == "lo_export") {
      for (char& ch : low) ch = static_cast<char>(ch >= 'a' && ch <= 'z' ? ch - 32 : ch);
      return Prohibited(low);
    }
  }
  quoted.clear();
  quotedTooLong = false;
  return {};
}

RestoreStatus sqlScreenState::endStatement() {
  bool copy_from_stdin = false;
  if (tokenCount > 0 && tokens[0] == "COPY") {
    // COPY runs only as pg_dump writes it: rows read from the dump itself.
    if (copyQuery || !copyFromStdin) return Prohibited("COPY without FROM STDIN");
    copy_from_stdin = true;
  }
  // A semicolon inside parentheses separates inner commands, as in a rule's DO ALSO (a; b). The
  // word rules restart for each, but the outer statement counts once, at depth zero.
  if (parenDepth == 0) {
    // innerSplit still describes the previous semicolon here, so it is read before it is cleared.
    // The flag takes effect at the next checkFragment call; the rest of this fragment is still
    // scanned as SQL.
    if (copy_from_stdin && !innerSplit) inCopyData = true;
    innerSplit = false;
    ++statementsEnded_;
  } else {
    innerSplit = true;
  }
  tokenCount = 0;
  prevToken.clear();
  copyState = 0;
  copyQuery = false;
  copyFromSeen = copyExpectStdin = copyFromStdin = false;
  routineWord = false;
  languagePrefix = true;
  pendingLanguage = false;
  return {};
}

RestoreStatus sqlScreenState::finish() {
  // The last word may lack a line end, and it has to be counted before sawToken is tested.
  if (auto st = flushToken(); !st) return st;
  if (inLiteral() || inCopyData) return Invalid("unterminated SQL construct in restore");
  // Text made up only of blanks and comments reaches this point and is refused.
  if (!sawToken) return Invalid("restore contains no SQL statements");
  if (tokenCount > 0 && tokens[0] == "COPY") {
    // A COPY the text ends without its semicolon is judged all the same.
    return endStatement();
  }
  return {};
}

}  // namespace lantix::api::handlers
