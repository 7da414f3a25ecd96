// Files built into the library (generated from vsdx/connector_template at build time).
#pragma once

#include <cstddef>

namespace lantix::vsdx::embedded {

struct File {
  const char* name;  // path inside the package
  const unsigned char* data;
  std::size_t size;
};

extern const File kConnectorTemplate[];
extern const std::size_t kConnectorTemplateCount;

}  // namespace lantix::vsdx::embedded
