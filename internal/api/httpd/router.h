// A segment trie over route patterns such as "/api/v1/devices/{deviceID}/interfaces".
//
// A literal segment is preferred to a parameter at the same place, and the search
// backs up to the parameter when the literal branch has no route for the method.
// The router tells apart "no route for this path" (404) from "routes for other
// methods only" (405), and exposes the matched pattern for metrics.
#pragma once

#include <array>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/api/httpd/http.h"

namespace lantix::api::httpd {

// The methods the router knows, in the order the Allow lines list them.
inline constexpr std::array<std::string_view, 9> kMethods = {"GET",     "HEAD",    "POST",    "PUT",  "PATCH",
                                                             "DELETE",  "CONNECT", "OPTIONS", "TRACE"};
int MethodIndex(std::string_view method);  // -1 when unknown

class Router {
 public:
  Router();
  ~Router();
  Router(Router&&) noexcept;
  Router& operator=(Router&&) noexcept;

  // Registers `h` for `method` on `pattern`; `trailing_slash` also matches the pattern
  // followed by "/". Returns false when the method and pattern are already taken or
  // the pattern is malformed.
  bool Add(std::string_view method, std::string_view pattern, Handler h, bool trailing_slash = false);

  struct Match {
    const Handler* handler = nullptr;  // null: no route for this method
    const std::string* pattern = nullptr;
    // Parameter names and their still escaped values, views into the matched path.
    std::vector<std::pair<const std::string*, std::string_view>> params;
    // The parameters decoded, as the request carries them.
    std::vector<std::pair<std::string, std::string>> Decoded() const;
  };
  // Matches the escaped path (which must outlive the match).
  Match Find(std::string_view method, std::string_view raw_path) const;
  // The methods that have a route for the path, in kMethods order.
  std::vector<std::string_view> Allowed(std::string_view raw_path) const;

  // Dispatches: the route's handler, else `method_not_allowed` when some other method
  // matches, else `not_found`. Sets the request's params and route pattern.
  void Serve(Request& req, Response& res) const;
  void SetNotFound(Handler h) { not_found_ = std::move(h); }
  void SetMethodNotAllowed(Handler h) { method_not_allowed_ = std::move(h); }

  size_t Size() const { return routes_; }

  struct Node;

 private:
  std::unique_ptr<Node> root_;
  Handler not_found_, method_not_allowed_;
  size_t routes_ = 0;
};

}  // namespace lantix::api::httpd
