// Thin helpers over the Linux socket calls of the packet I/O: raw sockets, socket
// options and sends, each failure turned into an Error that carries the system's
// message and a code that tells a missing privilege from a bad address.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/collector/wire/packetio_ip.h"

namespace lantix::collector::wire {

// The Error of a failed system call: the message is strerror(err), the code follows
// the errno (EPERM and EACCES give kPermissionDenied, ENODEV and ENXIO kNotFound,
// EINVAL and EADDRNOTAVAIL kInvalid, anything else kUnavailable).
Error ErrnoError(int err);

// socket(family, SOCK_RAW, protocol), close-on-exec.
Result<int> OpenRawSocket(int family, int protocol);

// setsockopt with an int value.
Status SetIntOption(int fd, int level, int name, int value);

// Binds to `addr` (port 0); an IPv6 address takes `scope_id` as its zone.
Status BindAddress(int fd, const IPAddr& addr, uint32_t scope_id = 0);

// The phrase a failed bind is wrapped in: "bind to ADDR on interface IFACE", with
// " (no such interface)" when the host has no interface of that name, so that a
// missing or address-less tunnel is named rather than only its address.
std::string BindPhrase(const IPAddr& addr, const std::string& iface);

// One datagram to `dst` (port 0), no flags. IPv4 sockets take an IPv4 address,
// IPv6 sockets the 16-byte form with `scope_id`.
Status SendTo(int fd, int family, std::span<const uint8_t> data, const IPAddr& dst,
              uint32_t scope_id = 0);

// Closes a descriptor above 0 (and ignores EINTR).
void CloseFD(int fd);

}  // namespace lantix::collector::wire
