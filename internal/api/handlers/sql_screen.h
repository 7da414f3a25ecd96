// The screening of an uploaded SQL dump before psql runs it: one pass over the text,
// line by line, that follows SQL's lexical structure (comments, strings, quoted
// identifiers, dollar quotes, COPY data) far enough to judge each statement by its
// own words, and refuses what would leave the restore's transaction, change roles,
// privileges or ownership, load server code, write or read server files, start
// programs on the database server, or run psql meta-commands.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace lantix::api::handlers {

// Why a restore upload was refused; the restore answers each kind with its own status.
enum class RestoreFault {
  kProhibitedSQL,      // 400 "restore file contains prohibited SQL statements"
  kInvalid,            // 400 "invalid restore file"
  kTooLarge,           // 413, the decompressed SQL passed max_restore_size
  kInsufficientSpace,  // 507
  kStagingFailed,      // 500
};

struct RestoreError {
  RestoreFault fault;
  std::string message;
};

using RestoreStatus = std::expected<void, RestoreError>;

inline constexpr std::string_view kErrRestoreProhibitedSQL = "restore contains prohibited SQL";

class sqlScreenState {
 public:
  // Screens one fragment: a line without its line ending (complete), or a piece of a
  // line too long for the reader's buffer (not complete). `at_line_start` is set for
  // the first fragment and for each one after a complete one.
  RestoreStatus checkFragment(std::string_view fragment, bool at_line_start, bool complete);
  // After the last fragment.
  RestoreStatus finish();
  // How many statements psql would have sent so far (ended by a semicolon outside
  // parentheses).
  size_t statementsEnded() const { return statementsEnded_; }

  static constexpr size_t kMaxWord = 64;
  static constexpr size_t kMaxDollarTag = 1024;

 private:
  RestoreStatus flushToken();
  RestoreStatus addToken(std::string_view word);
  RestoreStatus endStatement();
  RestoreStatus closeQuotedIdentifier();
  bool inLiteral() const {
    return commentDepth > 0 || inSingleQuote || inDoubleQuote || !dollarTag.empty();
  }

  int commentDepth = 0;
  bool inSingleQuote = false;
  bool escapeString = false;
  bool escapeNext = false;
  bool inDoubleQuote = false;
  std::string dollarTag;
  std::string tagCandidate;
  size_t tagMatch = 0;
  // The statement's first words (at most kKeptTokens: what the rules read), how many
  // words it has, the word before the current one, and what the rules need of the
  // words not kept.
  static constexpr size_t kKeptTokens = 4;
  std::vector<std::string> tokens;
  size_t tokenCount = 0;
  std::string current, prevToken;
  bool copyFromSeen = false, copyExpectStdin = false, copyFromStdin = false;
  bool routineWord = false, languagePrefix = true;
  bool inCopyData = false;
  bool inLineComment = false;
  std::string word;
  bool wordTooLong = false;
  bool sawToken = false;

  // What psql itself needs agreed on, beyond the words of a statement:
  // a standard string's previous byte was a backslash (a quote after it would end
  // the string for psql under standard_conforming_strings and not under its opposite);
  bool prevBackslash = false;
  // psql sends a statement at a semicolon outside parentheses only: COPY data begins
  // only after such a semicolon, and only when no semicolon inside parentheses split
  // the text since the last one;
  int parenDepth = 0;
  bool innerSplit = false;
  // COPY's target: 1 while nothing followed the COPY word yet, 2 once its target
  // began; a parenthesis first makes it a query whose result COPY writes out;
  int copyState = 0;
  bool copyQuery = false;
  // the next word must name a trusted language;
  bool pendingLanguage = false;
  // the text of the open quoted identifier (a function can be called by its quoted
  // name).
  std::string quoted;
  bool quotedTooLong = false;
  size_t statementsEnded_ = 0;
};

}  // namespace lantix::api::handlers
