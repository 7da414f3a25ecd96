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

struct RenderNode;
struct ResolvedPath;
// The paths of a node the emitter draws, and whether it draws them as one element.
std::vector<const ResolvedPath*> shownPaths(const RenderNode& n);
bool drawnAsOne(const std::vector<const ResolvedPath*>& paths);
// The attributes of a path element as the emitter writes them.
std::string svgPathAttributes(const ResolvedPath& p, bool compound, int precision);
// The least the emitter writes for a node's paths beyond each path's data once: each
// element with its attributes, and a shadowed path's data again with its shadow.
std::size_t svgPathElementsSize(const RenderNode& n, int precision);
// The least the emitter writes for a text element besides its text, and for a picture.
std::size_t svgTextElementSize();
struct RenderImage;
std::size_t svgImageElementSize(const RenderImage& image);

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
// With an output bound of its own: output past it fails with ErrSVGTooLarge.
Result<std::string> runConverter(const std::string& program, const std::vector<std::string>& args,
                                 std::string_view input, std::size_t max_output);

}  // namespace lantix::vsdx
