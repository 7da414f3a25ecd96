// The migration files compiled into the executable (the generated
// embedded_migrations.cpp defines them). Private to this package.
#pragma once

#include <cstddef>

namespace lantix::store::internal_embedded {

struct File {
  const char* name;
  const unsigned char* data;
  std::size_t size;
};

extern const File kFiles[];
extern const std::size_t kFileCount;

}  // namespace lantix::store::internal_embedded
