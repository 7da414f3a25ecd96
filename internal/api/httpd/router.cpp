/*
 * Keeps route patterns as a tree with one level per path segment and finds a handler by
 * depth-first search. Add builds the nodes down to the one that holds an endpoint per method; Find
 * and Serve split the request path the same way and run Walk over those nodes, with Pick judging
 * the node where the path ends. Nothing here locks, so requests may be served in parallel only
 * once no Add or setter runs any more.
 */
#include "internal/api/httpd/router.h"

#include <algorithm>

namespace lantix::api::httpd {

int MethodIndex(std::string_view method) {
  for (size_t i = 0; i < kMethods.size(); ++i)
    if (kMethods[i] == method) return static_cast<int>(i);
  return -1;
}

struct Router::Node {
  struct Endpoint {
    Handler handler;
    std::string pattern;
    bool set = false;
  };
  std::vector<std::pair<std::string, std::unique_ptr<Node>>> literals;  // sorted by segment
  std::unique_ptr<Node> param;
  std::string param_name;
  std::array<Endpoint, kMethods.size()> endpoints;
  std::array<Endpoint, kMethods.size()> slash_endpoints;  // the same pattern with a trailing "/"
  // Whether the matching array holds an endpoint at all; Pick skips nodes that exist only as a
  // step to longer patterns.
  bool any = false, any_slash = false;

  // Binary search, right only while Add keeps the vector sorted.
  Node* Literal(std::string_view seg) const {
    auto it = std::lower_bound(literals.begin(), literals.end(), seg,
                               [](const auto& e, std::string_view s) { return std::string_view(e.first) < s; });
    return it != literals.end() && it->first == seg ? it->second.get() : nullptr;
  }
};

Router::Router() : root_(std::make_unique<Node>()) {}
// Defaulted here and not in the header, because destroying root_ needs the complete Node.
Router::~Router() = default;
Router::Router(Router&&) noexcept = default;
Router& Router::operator=(Router&&) noexcept = default;

namespace {

// Splits "/a/b/" into {"a","b",""}; the leading "/" is required.
bool Split(std::string_view path, std::vector<std::string_view>* out) {
  if (path.empty() || path.front() != '/') return false;
  path.remove_prefix(1);
  while (true) {
    size_t slash = path.find('/');
    // With no "/" left this takes the rest, so "/" alone gives one empty segment.
    out->push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return true;
}

// The same into a fixed array on the stack (no allocation on the request path);
// false for paths with more segments than any route has.
constexpr size_t kMaxSegments = 32;
bool SplitFixed(std::string_view path, std::array<std::string_view, kMaxSegments>* out, size_t* n) {
  if (path.empty() || path.front() != '/') return false;
  path.remove_prefix(1);
  *n = 0;
  while (true) {
    // Tested before the write, so 32 segments pass and a 33rd fails. Search::params relies on the
    // same bound: Walk stores at most one parameter per segment.
    if (*n == kMaxSegments) return false;
    size_t slash = path.find('/');
    (*out)[(*n)++] = path.substr(0, slash);
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return true;
}

}  // namespace

// A refusal leaves the tree as it was: a name clash or a taken method can only be met on a node
// that already existed, before this call has created any.
bool Router::Add(std::string_view method, std::string_view pattern, Handler h, bool trailing_slash) {
  int mi = MethodIndex(method);
  std::vector<std::string_view> segs;
  if (mi < 0 || !Split(pattern, &segs)) return false;
  Node* n = root_.get();
  for (std::string_view seg : segs) {
    if (seg.size() >= 2 && seg.front() == '{' && seg.back() == '}') {
      std::string name(seg.substr(1, seg.size() - 2));
      if (!n->param) {
        n->param = std::make_unique<Node>();
        n->param_name = name;
      } else if (n->param_name != name) {
        return false;  // one name per place keeps parameters unambiguous
      }
      n = n->param.get();
    } else {
      Node* child = n->Literal(seg);
      if (!child) {
        // Inserting at the lower bound keeps the order Literal searches by. Growing the vector
        // moves only the owning pointers; the nodes stay where they are.
        auto it = std::lower_bound(n->literals.begin(), n->literals.end(), seg,
                                   [](const auto& e, std::string_view s) { return std::string_view(e.first) < s; });
        it = n->literals.emplace(it, std::string(seg), std::make_unique<Node>());
        child = it->second.get();
      }
      n = child;
    }
  }
  auto& ep = n->endpoints[mi];
  if (ep.set) return false;
  // The handler is copied here because the trailing-slash entry below may still need it.
  ep = {h, std::string(pattern), true};
  n->any = true;
  if (trailing_slash) {
    // Carries the pattern without the slash, so both forms of the path report the same route.
    n->slash_endpoints[mi] = {std::move(h), std::string(pattern), true};
    n->any_slash = true;
  }
  ++routes_;
  return true;
}

namespace {

struct Search {
  const std::string_view* segs;
  size_t size;
  int method;  // -1: any method
  std::array<std::pair<const std::string*, std::string_view>, kMaxSegments> params;
  size_t nparams = 0;
};

}  // namespace

// Depth-first, literals before the parameter; returns the endpoint found.
static const Router::Node::Endpoint* Walk(const Router::Node* n, Search& s, size_t i, const Router::Node::Endpoint** any_hit);

// Returns the endpoint for the wanted method, else notes in any_hit the first endpoint of another
// method. With method -1 it returns null each time, so Walk goes through every matching branch and
// any_hit alone holds the result.
static const Router::Node::Endpoint* Pick(const Router::Node* n, Search& s, bool slash,
                                          const Router::Node::Endpoint** any_hit) {
  if (slash ? !n->any_slash : !n->any) return nullptr;
  const auto& eps = slash ? n->slash_endpoints : n->endpoints;
  if (s.method >= 0 && eps[s.method].set) return &eps[s.method];
  if (!*any_hit) {
    for (const auto& e : eps)
      if (e.set) {
        *any_hit = &e;
        break;
      }
  }
  return nullptr;
}

static const Router::Node::Endpoint* Walk(const Router::Node* n, Search& s, size_t i,
                                          const Router::Node::Endpoint** any_hit) {
  if (i == s.size) return Pick(n, s, false, any_hit);
  std::string_view seg = s.segs[i];
  // "/a/" splits into "a" and "", so at node "a" the empty last segment asks for the slash
  // endpoints. Failing that, a pattern itself written with a final "/" can still match as an empty
  // literal below.
  if (i + 1 == s.size && seg.empty()) {
    // A trailing "/": the pattern registered to accept it.
    if (auto* e = Pick(n, s, true, any_hit)) return e;
  }
  // With POST /d/list and GET /d/{id}, a GET of /d/list enters "list", finds no GET there, and
  // goes on to the parameter with id "list".
  if (const Router::Node* lit = n->Literal(seg)) {
    if (auto* e = Walk(lit, s, i + 1, any_hit)) return e;
  }
  // An empty segment never fills a parameter: "/d/" does not match "/d/{id}".
  if (n->param && !seg.empty()) {
    s.params[s.nparams++] = {&n->param_name, seg};
    if (auto* e = Walk(n->param.get(), s, i + 1, any_hit)) return e;
    // Takes the parameter back, or a failed branch would leave its value in the match found
    // elsewhere.
    --s.nparams;
  }
  return nullptr;
}

Router::Match Router::Find(std::string_view method, std::string_view raw_path) const {
  Match m;
  std::array<std::string_view, kMaxSegments> segs;
  size_t n = 0;
  if (!SplitFixed(raw_path, &segs, &n)) return m;
  Search s{segs.data(), n, MethodIndex(method), {}, 0};
  // Walk finds no endpoint for -1 anyway; leaving here saves the search.
  if (s.method < 0) return m;
  const Node::Endpoint* any_hit = nullptr;
  const Node::Endpoint* e = Walk(root_.get(), s, 0, &any_hit);
  if (!e) return m;
  m.handler = &e->handler;
  m.pattern = &e->pattern;
  if (s.nparams > 0) m.params.assign(s.params.begin(), s.params.begin() + static_cast<long>(s.nparams));
  return m;
}

std::vector<std::pair<std::string, std::string>> Router::Match::Decoded() const {
  std::vector<std::pair<std::string, std::string>> out;
  out.reserve(params.size());
  // Decoded only after matching, so an escaped slash does not split a segment: "/d/a%2Fb" matches
  // "/d/{id}" with id "a/b".
  for (const auto& [name, value] : params)
    out.emplace_back(*name, value.find('%') == std::string_view::npos ? std::string(value) : Unescape(value));
  return out;
}

std::vector<std::string_view> Router::Allowed(std::string_view raw_path) const {
  std::vector<std::string_view> out;
  // Runs one full search per known method, which also gives the order of the result.
  for (auto m : kMethods)
    if (Find(m, raw_path).handler) out.push_back(m);
  return out;
}

void Router::Serve(Request& req, Response& res) const {
  Match m = Find(req.method, req.raw_path.empty() ? req.path : req.raw_path);
  if (m.handler) {
    // Set before the handler runs, as copies, so they do not depend on the path text the match
    // points into.
    req.params = m.Decoded();
    req.route_pattern = *m.pattern;
    (*m.handler)(req, res);
    return;
  }
  // Is the path known for any method at all?
  std::array<std::string_view, kMaxSegments> segs;
  size_t n = 0;
  if (SplitFixed(req.raw_path.empty() ? req.path : req.raw_path, &segs, &n)) {
    // Searches again for any method. A method missing from kMethods also comes here, so it gets
    // 405 on a known path and 404 elsewhere; a path with too many segments gets 404.
    Search s{segs.data(), n, -1, {}, 0};
    const Node::Endpoint* any_hit = nullptr;
    Walk(root_.get(), s, 0, &any_hit);
    if (any_hit) {
      if (method_not_allowed_) method_not_allowed_(req, res);
      else JSONError(res, 405, "method not allowed");
      return;
    }
  }
  if (not_found_) not_found_(req, res);
  else JSONError(res, 404, "endpoint not found");
}

}  // namespace lantix::api::httpd
