#pragma once
// Rectangles in points, with the containment and intersection rules the capture code
// relies on (touching edges count as inside; an empty intersection is "null").
#include <algorithm>
#include <cmath>

namespace clipvane::platform {

struct Rect {
  double x = 0, y = 0, width = 0, height = 0;

  double minX() const { return width < 0 ? x + width : x; }
  double minY() const { return height < 0 ? y + height : y; }
  double maxX() const { return width < 0 ? x : x + width; }
  double maxY() const { return height < 0 ? y : y + height; }
  bool isNull() const { return std::isinf(x) || std::isinf(y); }
  bool isEmpty() const { return isNull() || width == 0 || height == 0; }

  // Every point of `other` lies in this rectangle; edges may touch.
  bool contains(const Rect& other) const {
    if (isEmpty() || other.isNull()) return false;
    return other.minX() >= minX() && other.minY() >= minY() && other.maxX() <= maxX() &&
           other.maxY() <= maxY();
  }
  // The common part, or a null rectangle when they do not overlap.
  Rect intersection(const Rect& other) const {
    double x0 = std::max(minX(), other.minX()), y0 = std::max(minY(), other.minY());
    double x1 = std::min(maxX(), other.maxX()), y1 = std::min(maxY(), other.maxY());
    if (isNull() || other.isNull() || x1 < x0 || y1 < y0) return null();
    return Rect{x0, y0, x1 - x0, y1 - y0};
  }
  // Grows (negative d) or shrinks the rectangle on every side.
  Rect insetBy(double dx, double dy) const {
    return Rect{minX() + dx, minY() + dy, std::fabs(width) - 2 * dx, std::fabs(height) - 2 * dy};
  }
  static Rect null() { return Rect{INFINITY, INFINITY, 0, 0}; }
  bool operator==(const Rect&) const = default;
};

}  // namespace clipvane::platform
