// Environment references in configuration files, expanded before the YAML is parsed.
//
//   ${NAME}            the variable's value; an unset variable gives empty text (the
//                      loaders report it, naming the variable, never a value)
//   ${NAME:-default}   the value, or `default` when the variable is unset or empty
//   $${                a literal "${" (any other "$" is kept as written)
//
// NAME is letters, digits and "_", not starting with a digit. References inside
// comments are left alone. A value always stays one YAML value with exactly its own
// text, whatever characters it holds: a reference that is a whole unquoted value is
// written as a double-quoted YAML text (so a password such as "a: #b" or "null" keeps
// its meaning; numbers and booleans still read as such), inside double quotes it is
// escaped, inside single quotes its quotes are doubled. Where that is impossible (a
// line break inside single quotes or a block text, or a value with YAML punctuation in
// the middle of unquoted text) expansion fails and asks for double quotes.
//
// Error messages name the line and the variable but never show a value, so a secret
// never reaches a log through a refused file. Later steps that quote a text from the
// file (an unknown key, a refused address) pass their error through
// HideExpandedValues, which puts the reference back in place of its value.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace lantix::config {

// Returns the variable's value, or nothing when it is not set.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

// Looks variables up in the environment of this process.
EnvLookup ProcessEnv();

// One reference that expansion replaced, and the text it wrote.
struct Expansion {
  std::string name;
  std::string value;
  int line = 0;        // 1-based line of the file the reference stands on
  bool unset = false;  // the variable was not set and the reference gave no default
};

// The variables of `used` that were not set and had no default, each once, in file order.
std::vector<std::string> UnsetVariables(const std::vector<Expansion>& used);

// The variables left unset on `line` (1-based), each once.
std::vector<std::string> UnsetVariablesOnLine(const std::vector<Expansion>& used, int line);

// Expands every reference; `used`, when given, receives each reference replaced.
Result<std::string> ExpandEnv(std::string_view text, const EnvLookup& env,
                              std::vector<Expansion>* used = nullptr);

// Rewrites the quoted texts of an error message so that no expanded value shows:
// a quoted text equal to a value, or holding a value of four or more bytes, shows
// "${NAME}" there instead. The code of the error is kept.
Error HideExpandedValues(const Error& err, const std::vector<Expansion>& used);

}  // namespace lantix::config
