// Connector routing around the page's shapes: straight, L- and Z-shaped tries, then an
// A* search on a square grid, and writing a route into a connector's geometry.
#pragma once

#include <cstdint>
#include <vector>

#include "vsdx/render.h"

namespace lantix::vsdx {

struct Point {
  double X = 0, Y = 0;
  bool operator==(const Point&) const = default;
};

// The obstacles in buckets of a uniform grid, so that a short segment is tested only
// against the rectangles near it.
class ObstacleIndex {
 public:
  void Build(std::vector<Rect> rects);
  bool Blocked(const Point& a, const Point& b) const;
  const std::vector<Rect>& Rects() const { return rects_; }

 private:
  std::vector<Rect> rects_;
  double minX_ = 0, minY_ = 0, cell_ = 1;
  int nx_ = 0, ny_ = 0;
  std::vector<std::vector<int>> buckets_;
  mutable std::vector<std::uint32_t> seen_;
  mutable std::uint32_t stamp_ = 0;
};

bool lineIntersectsRect(const Point& a, const Point& b, const Rect& r);
bool linesIntersect(const Point& p1, const Point& p2, const Point& p3, const Point& p4);
std::vector<Point> simplifyPath(const std::vector<Point>& pts);

class Router {
 public:
  explicit Router(Page* page, double grid = 0.1, double margin = 0.1);
  void buildObstacles();
  // Replaces the obstacles (for callers that route without a page).
  void SetObstacles(std::vector<Rect> rects) { index_.Build(std::move(rects)); }
  std::vector<Point> Route(bool orthogonal, Point s, Point e, double margin, double grid);
  std::vector<Point> routeOrthogonal(Point s, Point e);
  std::vector<Point> routeAStar(Point s, Point e, bool orthogonal);
  // Writes the route into the connector as its one geometry section; the page points
  // are mapped into the connector's own coordinates through its world transform.
  void ApplyRoute(Shape& connector, const std::vector<Point>& route);
  const std::vector<Rect>& obstacles() const { return index_.Rects(); }

 private:
  bool clear(const Point& a, const Point& b) const { return !index_.Blocked(a, b); }
  Page* page_;
  double grid_, margin_;
  ObstacleIndex index_;
};

// Routes and rewrites every connector (ObjType 2) of the page.
void AutoRouteConnectors(Page& page);

}  // namespace lantix::vsdx
