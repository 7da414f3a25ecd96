// Texts written into the reused buffers of output rows and decoded records: the
// batch road writes about a dozen short texts per row, where the generic assignment
// (overlap checks, a library call per copy) costs several times the copy itself.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace lantix::engine {

// Copies `n` bytes; up to 32 by overlapping word moves the compiler keeps inline
// (neither range is read or written past its `n` bytes).
inline void copyTextBytes(char* d, const char* s, size_t n) {
  if (n >= 8 && n <= 16) {
    uint64_t a, b;
    std::memcpy(&a, s, 8);
    std::memcpy(&b, s + n - 8, 8);
    std::memcpy(d, &a, 8);
    std::memcpy(d + n - 8, &b, 8);
  } else if (n > 16 && n <= 32) {
    uint64_t a, b, c, e;
    std::memcpy(&a, s, 8);
    std::memcpy(&b, s + 8, 8);
    std::memcpy(&c, s + n - 16, 8);
    std::memcpy(&e, s + n - 8, 8);
    std::memcpy(d, &a, 8);
    std::memcpy(d + 8, &b, 8);
    std::memcpy(d + n - 16, &c, 8);
    std::memcpy(d + n - 8, &e, 8);
  } else if (n >= 4 && n < 8) {
    uint32_t a, b;
    std::memcpy(&a, s, 4);
    std::memcpy(&b, s + n - 4, 4);
    std::memcpy(d, &a, 4);
    std::memcpy(d + n - 4, &b, 4);
  } else if (n > 0 && n < 4) {
    d[0] = s[0];
    d[n / 2] = s[n / 2];
    d[n - 1] = s[n - 1];
  } else if (n > 32) {
    std::memcpy(d, s, n);
  }
}

// `s` takes the content of `v`, in the buffer it has when that is large enough. `v`
// must not lie inside `s`.
inline void assignText(std::string& s, std::string_view v) {
  // The size given to the writer may exceed the one asked for (this library passes
  // the grown capacity when the buffer grows), so the text's own size is used.
  s.resize_and_overwrite(v.size(), [v](char* p, size_t) {
    copyTextBytes(p, v.data(), v.size());
    return v.size();
  });
}

}  // namespace lantix::engine
