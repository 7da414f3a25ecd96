// A fuzz target with a fault planted on purpose: an input starting with "FAULT" reads
// one byte past a heap buffer. scripts/fuzz --check-symbolizer builds it with the
// targets' flags and checks that the sanitizer's report names this file and the line
// marked below, so that a real finding prints as source lines and not as raw addresses.
// It sits outside the family folders, so no fuzz run picks it up as a target.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 5 || std::memcmp(data, "FAULT", 5) != 0) return 0;
  auto copy = std::make_unique<uint8_t[]>(size);
  std::memcpy(copy.get(), data, size);
  volatile uint8_t past = copy[size];  // planted fault
  (void)past;
  return 0;
}
