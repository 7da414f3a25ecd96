// Raw TCP connections for tests of listeners: from a chosen loopback source address
// (any of 127.0.0.0/8 binds without set-up), read until the server ends them.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace lantix::testutil {

// A connection to 127.0.0.1:`port` from the loopback address `from`; -1 when it could
// not be made.
int ConnectLoopbackFrom(const std::string& from, uint16_t port);
// Reads until the server ends the connection (end of stream or an error such as a
// reset) or `within` passes: the bytes read, and whether it ended.
std::pair<std::string, bool> ReadUntilEnded(int fd, std::chrono::milliseconds within);
// Writes all of `text`; false on failure (no SIGPIPE).
bool SendAll(int fd, std::string_view text);
// One HTTP/1.1 GET of `path` from `from` with Connection: close: the status code of
// the answer, 0 when none came within `within`.
int GetStatusFrom(const std::string& from, uint16_t port, const std::string& path, std::chrono::milliseconds within);

}  // namespace lantix::testutil
