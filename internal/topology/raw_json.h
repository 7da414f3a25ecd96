// Raw JSON documents held as text in stored records. Used inside this package only.
#pragma once

#include <string_view>

namespace lantix::topology {

// True for a document that holds nothing: empty text or the literal null, ignoring
// surrounding white space.
inline bool IsEmptyOrNullJSON(std::string_view doc) {
  constexpr std::string_view kSpace = " \t\r\n";
  auto first = doc.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return true;
  doc = doc.substr(first, doc.find_last_not_of(kSpace) - first + 1);
  return doc == "null";
}

}  // namespace lantix::topology
