// What the rendering files share among themselves and not with callers.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "vsdx/errors.h"

namespace lantix::vsdx {

std::string upperASCII(std::string_view s);
std::string lowerASCII(std::string_view s);
std::vector<std::string_view> splitTrimmed(std::string_view inside);

// A directory of its own under the system's temporary directory, removed with
// everything in it when the record goes; `path` is empty when it could not be made.
struct PrivateDir {
  explicit PrivateDir(std::string_view pattern);
  ~PrivateDir();
  PrivateDir(const PrivateDir&) = delete;
  PrivateDir& operator=(const PrivateDir&) = delete;
  std::string path;
};
Status writeWhole(const std::string& path, std::string_view bytes);
// The file's bytes, refused when it is larger than `cap`.
Result<std::string> readCapped(const std::string& path, std::size_t cap);
bool hasCommand(const std::string& name);
// An external program under the converter limits (time, output), input on its standard
// input, its standard output returned.
Result<std::string> runConverter(const std::string& program, const std::vector<std::string>& args,
                                 std::string_view input);

}  // namespace lantix::vsdx
