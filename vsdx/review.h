// Reviewers of a document (the Reviewer section of the document sheet) and the
// annotations on its pages (the Annotation section of a page sheet).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vsdx/xml.h"

namespace lantix::vsdx {

struct Page;
class VisioFile;

struct Reviewer {
  long long ID = 0;
  std::string Name, Initials, Color;
  long long ReviewerID = 0, CurrentIndex = 0;
  XMLNode row;
};

struct Annotation {
  long long ID = 0;
  double X = 0, Y = 0;
  long long ReviewerID = 0, MarkerID = 0;
  std::string Comment, Date;
  XMLNode row;
  void SetComment(std::string_view text);
  void SetDate(std::string_view text);
};

std::vector<Reviewer> Reviewers(const VisioFile& vis);
std::optional<Reviewer> GetReviewer(const VisioFile& vis, long long id);
std::optional<Reviewer> AddReviewer(VisioFile& vis, std::string_view name, std::string_view initials,
                                    std::string_view color);
bool DeleteReviewer(VisioFile& vis, long long id);

std::vector<Annotation> Annotations(const Page& page);
std::optional<Annotation> AddAnnotation(Page& page, long long reviewer_id, std::string_view comment, double x,
                                        double y);
bool DeleteAnnotation(Page& page, long long id);

}  // namespace lantix::vsdx
