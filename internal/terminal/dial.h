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

// True for an IP literal that is one of this host's own addresses (an address of one
// of its interfaces, or one the kernel routes locally), whatever range it lies in, or
// that lies in 127.0.0.0/8, 169.254.0.0/16, 224.0.0.0/4, 240.0.0.0/4, 0.0.0.0/8, ::1,
// :: (which reaches loopback as 0.0.0.0 does), fe80::/10 or ff00::/8; an IPv4-mapped
// IPv6 address is judged by its IPv4 form, and the numeric forms the resolver also
// accepts ("127.1", "0", "0x7f000001") by the address they stand for. Names and
// private ranges are not refused.
bool isRefusedDialHost(std::string_view host);

// A connected, blocking TCP socket to host and port within `timeout` (and while
// `ctx` lasts). Failures of the connection itself (name resolution, refused,
// unreachable, timed out) carry Code::kUnavailable. It checks no address: a device is
// dialled through DialDevice.
Result<int> DialTCP(const Context& ctx, const std::string& host, int port, std::chrono::milliseconds timeout);

// DialTCP for a device: refused before any connection (Code::kPermissionDenied, see
// isRefusedDialErr) when one of the addresses the host resolves to is one that
// isRefusedDialHost refuses; the check at the upgrade saw the host, this one sees
// what the connection would reach.
Result<int> DialDevice(const Context& ctx, const std::string& host, int port, std::chrono::milliseconds timeout);

// True when DialDevice refused the address: not a connection-level failure, so no
// retry and no fallback to another protocol.
bool isRefusedDialErr(const Error& err);

// True when the error is a failure of the TCP connection, not of the protocol.
bool isConnLevelErr(const Error& err);

}  // namespace lantix::terminal
