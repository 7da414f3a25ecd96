// Reaching a device: the addresses the proxy never dials, and a TCP connect of its
// own with a time limit, so that a refused, unreachable or timed-out connection is
// told apart from a failure of the protocol spoken over it.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace lantix::terminal {

// True for an IP literal in 127.0.0.0/8, 169.254.0.0/16, 224.0.0.0/4, 240.0.0.0/4,
// 0.0.0.0/8, ::1, :: (which reaches loopback as 0.0.0.0 does), fe80::/10 or
// ff00::/8; an IPv4-mapped IPv6 address is judged by its IPv4 form, and the numeric
// forms the resolver also accepts ("127.1", "0", "0x7f000001") by the address they
// stand for. Names and private ranges are not refused.
bool isRefusedDialHost(std::string_view host);

// A connected, blocking TCP socket to host and port within `timeout` (and while
// `ctx` lasts). Failures of the connection itself (name resolution, refused,
// unreachable, timed out) carry Code::kUnavailable.
Result<int> DialTCP(const Context& ctx, const std::string& host, int port, std::chrono::milliseconds timeout);

// True when the error is a failure of the TCP connection, not of the protocol.
bool isConnLevelErr(const Error& err);

}  // namespace lantix::terminal
