/*
 * Finds a path between two points around rectangles and writes it into a connector as geometry
 * rows. buildObstacles turns page shapes into widened rectangles, ObstacleIndex sorts them into
 * grid buckets, and candidate segments are tested against those through clear. With orthogonal
 * set, Router::Route tries the direct line, one bend and two bends before the A* search; otherwise
 * it searches at once. The index has to be filled before a route is asked for, and ApplyRoute
 * expects the finished path in page coordinates.
 */
#include "vsdx/route.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <unordered_map>
#include <unordered_set>

#include "vsdx/number.h"
#include "vsdx/vsdxfile.h"

namespace lantix::vsdx {
namespace {

// Twice the signed area of the triangle o, a, b: positive when b lies left of the line from o to
// a, negative when right, 0 when the three are in line.
double cross(const Point& o, const Point& a, const Point& b) { return (a.X - o.X) * (b.Y - o.Y) - (a.Y - o.Y) * (b.X - o.X); }

// Compares ranges and so holds just for an r already known to be in line with p and q;
// linesIntersect checks for a zero product first.
bool onSegment(const Point& p, const Point& q, const Point& r) {
  return std::min(p.X, q.X) <= r.X && r.X <= std::max(p.X, q.X) && std::min(p.Y, q.Y) <= r.Y && r.Y <= std::max(p.Y, q.Y);
}

bool inside(const Point& p, const Rect& r) {
  return p.X >= r.X && p.X <= r.X + r.Width && p.Y >= r.Y && p.Y <= r.Y + r.Height;
}

struct PointHash {
  std::size_t operator()(const Point& p) const {
    std::uint64_t a = std::bit_cast<std::uint64_t>(p.X), b = std::bit_cast<std::uint64_t>(p.Y);
    return static_cast<std::size_t>(a * 0x9E3779B97F4A7C15ULL ^ (b + 0x7F4A7C15ULL + (a << 6) + (a >> 2)));
  }
};

struct routeNode {
  Point p;
  double g = 0, h = 0;
  routeNode* parent = nullptr;
  int index = -1;
};

// The array min-heap of the open list, keyed by g + h.
struct nodeHeap {
  std::vector<routeNode*> a;
  bool less(int i, int j) const { return a[i]->g + a[i]->h < a[j]->g + a[j]->h; }
  void swap(int i, int j) {
    std::swap(a[i], a[j]);
    a[i]->index = i, a[j]->index = j;
  }
  void up(int j) {
    while (j > 0) {
      int p = (j - 1) / 2;
      if (!less(j, p)) break;
      swap(j, p);
      j = p;
    }
  }
  bool down(int i0, int n) {
    int i = i0;
    while (true) {
      int l = 2 * i + 1;
      if (l >= n || l < 0) break;
      int j = l;
      if (int r = l + 1; r < n && less(r, l)) j = r;
      if (!less(j, i)) break;
      swap(i, j);
      i = j;
    }
    return i > i0;
  }
  void push(routeNode* n) {
    n->index = static_cast<int>(a.size());
    a.push_back(n);
    up(n->index);
  }
  // Needs a non-empty heap. The smallest entry trades places with the last one, and sinking over n
  // entries leaves the last slot out, so it can then be cut off.
  routeNode* pop() {
    int n = static_cast<int>(a.size()) - 1;
    swap(0, n);
    down(0, n);
    routeNode* x = a.back();
    a.pop_back();
    x->index = -1;
    return x;
  }
  void fix(int i) {
    if (!down(i, static_cast<int>(a.size()))) up(i);
  }
};

}  // namespace

// Opposite signs in both pairs mean a proper crossing: for (0,0)-(2,2) and (0,2)-(2,0) the four
// products are -4, 4, 4 and -4. The zero checks catch touching ends and overlapping segments on
// one line.
bool linesIntersect(const Point& p1, const Point& p2, const Point& p3, const Point& p4) {
  double d1 = cross(p3, p4, p1), d2 = cross(p3, p4, p2), d3 = cross(p1, p2, p3), d4 = cross(p1, p2, p4);
  if (((d1 > 0 && d2 < 0) || (d1 < 0 && d2 > 0)) && ((d3 > 0 && d4 < 0) || (d3 < 0 && d4 > 0))) return true;
  if (d1 == 0 && onSegment(p3, p4, p1)) return true;
  if (d2 == 0 && onSegment(p3, p4, p2)) return true;
  if (d3 == 0 && onSegment(p1, p2, p3)) return true;
  if (d4 == 0 && onSegment(p1, p2, p4)) return true;
  return false;
}

bool lineIntersectsRect(const Point& a, const Point& b, const Rect& r) {
  // With both ends outside, a segment that meets the rectangle has to cross an edge, but one
  // wholly inside may cross none, hence this test.
  if (inside(a, r) || inside(b, r)) return true;
  Point c1{r.X, r.Y}, c2{r.X + r.Width, r.Y}, c3{r.X + r.Width, r.Y + r.Height}, c4{r.X, r.Y + r.Height};
  return linesIntersect(a, b, c1, c2) || linesIntersect(a, b, c2, c3) || linesIntersect(a, b, c3, c4) ||
         linesIntersect(a, b, c4, c1);
}

std::vector<Point> simplifyPath(const std::vector<Point>& pts) {
  if (pts.size() < 3) return pts;
  std::vector<Point> out{pts[0]};
  for (std::size_t i = 1; i + 1 < pts.size(); ++i) {
    const Point& q = out.back();
    const Point& p = pts[i];
    const Point& n = pts[i + 1];
    // Measures the bend at p from the last kept point, so a long run in one line collapses to its
    // ends. (0,0), (1,0), (2,0) gives 0 and drops the middle; (0,0), (0.1,0), (0.1,0.1) gives 0.01
    // and keeps it.
    if (std::fabs((n.Y - q.Y) * (p.X - q.X) - (p.Y - q.Y) * (n.X - q.X)) >= 0.0001) out.push_back(p);
  }
  out.push_back(pts.back());
  return out;
}

void ObstacleIndex::Build(std::vector<Rect> rects) {
  // A rectangle whose edges are not finite numbers blocks nothing that can be tested.
  std::erase_if(rects, [](const Rect& r) {
    return !std::isfinite(r.X) || !std::isfinite(r.Y) || !std::isfinite(r.X + r.Width) || !std::isfinite(r.Y + r.Height);
  });
  rects_ = std::move(rects);
  buckets_.clear();
  seen_.assign(rects_.size(), 0);
  stamp_ = 0;
  if (rects_.empty()) return;
  double x0 = rects_[0].X, y0 = rects_[0].Y, x1 = x0, y1 = y0, sum = 0;
  for (const Rect& r : rects_) {
    x0 = std::min(x0, r.X), y0 = std::min(y0, r.Y);
    x1 = std::max(x1, r.X + r.Width), y1 = std::max(y1, r.Y + r.Height);
    sum += std::max(r.Width, r.Height);
  }
  // Buckets about as large as an average obstacle, at most 256 a side.
  cell_ = std::max({sum / static_cast<double>(rects_.size()), (x1 - x0) / 256, (y1 - y0) / 256, 1e-6});
  if (!std::isfinite(cell_) || !std::isfinite(x1 - x0) || !std::isfinite(y1 - y0)) {
    // Spans beyond the doubles: one bucket holds everything.
    cell_ = std::numeric_limits<double>::max();
    minX_ = minY_ = -std::numeric_limits<double>::max();
    nx_ = ny_ = 1;
    buckets_.assign(1, {});
    for (std::size_t i = 0; i < rects_.size(); ++i) buckets_[0].push_back(static_cast<int>(i));
    return;
  }
  minX_ = x0, minY_ = y0;
  // The extra bucket takes rectangles that end exactly on the far border: with a span of 10 and
  // cells of 1 that edge falls in bucket 10, so 11 are needed.
  nx_ = std::max(1, static_cast<int>(std::ceil((x1 - x0) / cell_)) + 1);
  ny_ = std::max(1, static_cast<int>(std::ceil((y1 - y0) / cell_)) + 1);
  buckets_.assign(static_cast<std::size_t>(nx_) * ny_, {});
  for (std::size_t i = 0; i < rects_.size(); ++i) {
    const Rect& r = rects_[i];
    int ax = static_cast<int>((r.X - minX_) / cell_), bx = static_cast<int>((r.X + r.Width - minX_) / cell_);
    int ay = static_cast<int>((r.Y - minY_) / cell_), by = static_cast<int>((r.Y + r.Height - minY_) / cell_);
    for (int x = std::max(0, ax); x <= std::min(nx_ - 1, bx); ++x) {
      for (int y = std::max(0, ay); y <= std::min(ny_ - 1, by); ++y) buckets_[y * nx_ + x].push_back(static_cast<int>(i));
    }
  }
}

// Although const, this writes seen_ and stamp_, so calls on one index must not overlap in time.
bool ObstacleIndex::Blocked(const Point& a, const Point& b) const {
  if (rects_.empty()) return false;
  double lx = std::min(a.X, b.X), hx = std::max(a.X, b.X), ly = std::min(a.Y, b.Y), hy = std::max(a.Y, b.Y);
  // Clamps before the conversion, because a double outside the range of int has no defined int
  // value; -1 and n stand for off the grid on either side.
  auto clampi = [](double v, int n) { return static_cast<int>(std::clamp(v, -1.0, static_cast<double>(n))); };
  int ax = clampi(std::floor((lx - minX_) / cell_), nx_), bx = clampi(std::floor((hx - minX_) / cell_), nx_);
  int ay = clampi(std::floor((ly - minY_) / cell_), ny_), by = clampi(std::floor((hy - minY_) / cell_), ny_);
  if (bx < 0 || by < 0 || ax >= nx_ || ay >= ny_) return false;
  // A new stamp makes the old marks stale without clearing them. When the counter wraps to 0, old
  // marks could match again, so they are cleared and counting restarts at 1.
  if (++stamp_ == 0) std::fill(seen_.begin(), seen_.end(), 0), stamp_ = 1;
  for (int x = std::max(0, ax); x <= std::min(nx_ - 1, bx); ++x) {
    for (int y = std::max(0, ay); y <= std::min(ny_ - 1, by); ++y) {
      for (int i : buckets_[y * nx_ + x]) {
        if (seen_[i] == stamp_) continue;
        seen_[i] = stamp_;
        if (lineIntersectsRect(a, b, rects_[i])) return true;
      }
    }
  }
  return false;
}

Router::Router(Page* page, double grid, double margin) : page_(page), grid_(grid), margin_(margin) {
  buildObstacles();
}

void Router::buildObstacles() {
  std::vector<Rect> rects;
  if (page_) {
    for (const ShapePtr& s : page_->AllShapes()) {
      if (s->CellValue("ObjType") == "2") continue;
      auto b = s->BoundingBox();
      if (b.width > 0 && b.height > 0) {
        rects.push_back({b.left - margin_, b.bottom - margin_, b.width + 2 * margin_, b.height + 2 * margin_});
      }
    }
  }
  index_.Build(std::move(rects));
}

std::vector<Point> Router::Route(bool orthogonal, Point s, Point e, double margin, double grid) {
  if (grid > 0) grid_ = grid;
  // A positive margin rebuilds the obstacles from the page and drops those given through
  // SetObstacles; 0 keeps them and the stored margin.
  if (margin > 0) {
    margin_ = margin;
    buildObstacles();
  }
  return orthogonal ? routeOrthogonal(s, e) : routeAStar(s, e, false);
}

std::vector<Point> Router::routeOrthogonal(Point S, Point E) {
  if (clear(S, E)) return {S, E};
  Point h{E.X, S.Y}, v{S.X, E.Y};
  if (clear(S, h) && clear(h, E)) return {S, h, E};
  if (clear(S, v) && clear(v, E)) return {S, v, E};
  double mx = (S.X + E.X) / 2, my = (S.Y + E.Y) / 2;
  Point a{mx, S.Y}, b{mx, E.Y};
  if (clear(S, a) && clear(a, b) && clear(b, E)) return simplifyPath({S, a, b, E});
  Point c{S.X, my}, d{E.X, my};
  if (clear(S, c) && clear(c, d) && clear(d, E)) return simplifyPath({S, c, d, E});
  return routeAStar(S, E, true);
}

std::vector<Point> Router::routeAStar(Point S, Point E, bool orthogonal) {
  double s = grid_;
  // Owns the nodes; heap, map and parent links hold raw pointers, which stay good while the vector
  // grows because each node is allocated on its own.
  std::vector<std::unique_ptr<routeNode>> pool;
  std::unordered_map<Point, routeNode*, PointHash> nodes;
  std::unordered_set<Point, PointHash> closed;
  nodeHeap heap;
  pool.push_back(std::make_unique<routeNode>(routeNode{S, 0, std::fabs(E.X - S.X) + std::fabs(E.Y - S.Y)}));
  heap.push(pool.back().get());
  nodes[S] = pool.back().get();
  // Gives a diagonal step nearly the length of a straight one: for s = 0.1 each part is 0.07071
  // and the step about 0.1.
  double d = 0.7071 * s;
  std::vector<Point> dirs{{s, 0}, {-s, 0}, {0, s}, {0, -s}};
  if (!orthogonal) dirs.insert(dirs.end(), {{d, d}, {d, -d}, {-d, d}, {-d, -d}});
  // Bounds the work when E cannot be reached; after 10000 nodes or an empty heap the result is the
  // direct line, obstacles or not.
  for (int pops = 0; pops < 10000 && !heap.a.empty(); ++pops) {
    routeNode* n = heap.pop();
    // The grid starts at S and may miss E, so a node less than one step away counts as arrival and
    // E is appended to the chain.
    if (std::hypot(E.X - n->p.X, E.Y - n->p.Y) < s) {
      std::vector<Point> chain;
      for (routeNode* c = n; c; c = c->parent) chain.push_back(c->p);
      std::reverse(chain.begin(), chain.end());
      chain.push_back(E);
      return simplifyPath(chain);
    }
    closed.insert(n->p);
    for (const Point& dir : dirs) {
      Point np{n->p.X + dir.X, n->p.Y + dir.Y};
      if (closed.count(np) || !clear(n->p, np)) continue;
      double g = n->g + std::hypot(dir.X, dir.Y);
      auto it = nodes.find(np);
      if (it != nodes.end()) {
        routeNode* o = it->second;
        if (g < o->g) {
          o->g = g, o->parent = n;
          if (o->index >= 0) heap.fix(o->index);
        }
        continue;
      }
      pool.push_back(std::make_unique<routeNode>(routeNode{np, g, std::fabs(E.X - np.X) + std::fabs(E.Y - np.Y), n}));
      heap.push(pool.back().get());
      nodes[np] = pool.back().get();
    }
  }
  return {S, E};
}

void Router::ApplyRoute(Shape& c, const std::vector<Point>& route) {
  if (route.size() < 2) return;
  for (const GeometryPtr& g : c.Geometries) {
    if (g && g->xml && g->xml.parent() == c.xml) c.xml.remove_child(g->xml);
  }
  // Sections taken over from a master stay in the master; the connector gets its own.
  for (XMLNode sec : ChildElements(c.xml, "Section")) {
    if (Attr(sec, "N") == "Geometry") c.xml.remove_child(sec);
  }
  // The records refer to the removed elements, so both the list and the geometry shortcut are
  // dropped before a new section is added.
  c.Geometries.clear();
  c.geometry = nullptr;
  WorldTransform inv = PageWorldTransform(c).Inverse();
  GeometryPtr g = c.AddGeometry();
  for (std::size_t i = 0; i < route.size(); ++i) {
    auto [x, y] = inv.Apply(route[i].X, route[i].Y);
    g->addRow(i == 0 ? "MoveTo" : "LineTo", x, y);
  }
  if (c.page && c.page->vis) c.page->vis->Touch();
}

void AutoRouteConnectors(Page& page) {
  Router r(&page, 0.1, 0.1);
  for (const ShapePtr& s : page.AllShapes()) {
    if (s->CellValue("ObjType") != "2") continue;
    Point a{toFloat(s->CellValue("BeginX")), toFloat(s->CellValue("BeginY"))};
    Point b{toFloat(s->CellValue("EndX")), toFloat(s->CellValue("EndY"))};
    auto route = r.Route(true, a, b, 0.1, 0.1);
    r.ApplyRoute(*s, route);
  }
}

}  // namespace lantix::vsdx
