// A connection taken over from the HTTP listener: the socket, the request whose
// header the listener read (for the websocket handshake) and the bytes it had
// already read past that request. Included only by the listener and websocket code.
#pragma once

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <memory>

#include "internal/api/httpd/http.h"

namespace lantix::api::httpd {

struct UpgradeConn {
  boost::beast::tcp_stream stream;
  boost::beast::http::request<boost::beast::http::string_body> request;
  boost::beast::flat_buffer buffer;
  // The connection's place in the listener's count of its peer's connections: kept
  // by whoever keeps the socket, given back when it goes (null when not counted).
  std::shared_ptr<void> held;

  explicit UpgradeConn(boost::beast::tcp_stream s) : stream(std::move(s)) {}
};

}  // namespace lantix::api::httpd
