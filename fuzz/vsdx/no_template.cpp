// The fuzz targets open packages and draw no connectors: an empty template table stands
// in for the one the build generates.
#include "vsdx/embedded.h"

namespace lantix::vsdx::embedded {
const File kConnectorTemplate[] = {{nullptr, nullptr, 0}};
const std::size_t kConnectorTemplateCount = 0;
}  // namespace lantix::vsdx::embedded
