// Files built into the diagram export: the blank drawing's parts and the device icons.
#pragma once

#include <cstddef>

namespace lantix::visio::embedded {

struct File {
  const char* name;  // path relative to the embedded folder
  const unsigned char* data;
  std::size_t size;
};

extern const File kBlankTemplate[];
extern const std::size_t kBlankTemplateCount;
extern const File kIcons[];
extern const std::size_t kIconsCount;

}  // namespace lantix::visio::embedded
