// Checks of an open package against the packaging rules and its own references. Never
// fails and never changes the package: every problem is a finding.
#pragma once

#include <string>
#include <vector>

namespace lantix::vsdx {

struct ValidationError {
  std::string Path, Element, Message, Level;  // Level: "error", "warning" or "info"
  // "[level] path: message (element)".
  std::string String() const;
};

struct ValidationResult {
  std::vector<ValidationError> Errors, Warnings, Info;
  bool IsValid() const { return Errors.empty(); }
  std::vector<ValidationError> AllIssues() const;
};

// Normalises a "/"-separated part path: "." steps removed, ".." steps applied.
std::string cleanPartPath(const std::string& path);

}  // namespace lantix::vsdx
