// Namespaces and relationship types of the packaging format and the drawing format.
#pragma once

namespace lantix::vsdx {

inline constexpr const char* kVisioMainNS = "http://schemas.microsoft.com/office/visio/2012/main";
inline constexpr const char* kPackageRelsNS = "http://schemas.openxmlformats.org/package/2006/relationships";
inline constexpr const char* kOfficeRelsNS = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
inline constexpr const char* kDocPropsVTypesNS = "http://schemas.openxmlformats.org/officeDocument/2006/docPropsVTypes";
inline constexpr const char* kImageRelType = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/image";
inline constexpr const char* kPageRelType = "http://schemas.microsoft.com/visio/2010/relationships/page";
inline constexpr const char* kMasterRelType = "http://schemas.microsoft.com/visio/2010/relationships/master";
inline constexpr const char* kMastersRelType = "http://schemas.microsoft.com/visio/2010/relationships/masters";
inline constexpr const char* kCommentsRelType = "http://schemas.microsoft.com/visio/2010/relationships/comments";

}  // namespace lantix::vsdx
