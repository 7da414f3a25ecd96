/*
 * Keeps reviewers and page comments as rows of XML sections, and reads them back as plain records.
 * Nothing is cached: a listing walks the XML on each call, so it shows earlier additions and
 * deletions at once. Adding finds or creates the section, numbers a new row past the highest IX
 * and returns a record holding that row's handle. Reviewer rows come from the document part,
 * annotation rows from a page's sheet. Deleting goes by IX, which is the ID the records carry.
 */
#include "vsdx/review.h"

#include <algorithm>

#include "vsdx/number.h"
#include "vsdx/vsdxfile.h"

namespace lantix::vsdx {
namespace {

// Yields 0 both for a missing IX and for one that doesn't parse, so a listed row always has an ID.
long long ixOf(const XMLNode& row) {
  std::string_view ix = Attr(row, "IX");
  long long v = 0;
  if (ix.empty()) return 0;
  return ParseInt(ix, v) ? v : 0;
}

long long intOf(std::string_view s) {
  long long v = 0;
  return ParseInt(s, v) ? v : 0;
}

// One past the highest IX, so gaps are not refilled: rows 0 and 4 give 5. Starting from -1 makes
// an empty section give 0. Deleting the last row frees its number for the next one added.
long long nextIX(const XMLNode& section) {
  long long n = -1;
  for (XMLNode r : ChildElements(section, "Row")) {
    std::string_view ix = Attr(r, "IX");
    long long v = 0;
    // A row without IX counts as 0, as in ixOf, so a new row doesn't get that ID as well.
    if (ix.empty()) v = 0;
    else if (!ParseInt(ix, v)) continue;
    n = std::max(n, v);
  }
  return n + 1;
}

void addCell(XMLNode row, std::string_view n, std::string_view v) {
  XMLNode c = row.append_child("Cell");
  SetAttr(c, "N", n);
  SetAttr(c, "V", v);
}

XMLNode reviewerSection(const VisioFile& vis) {
  if (!vis.documentXML) return {};
  return SelectFirst(*vis.documentXML, "//Section[@N='Reviewer']");
}

// Removes the first row with this IX and stops there; a later duplicate stays. Returning at once
// also means the loop never steps on from a removed node.
bool removeRow(XMLNode section, long long id) {
  for (XMLNode r : ChildElements(section, "Row")) {
    long long v = 0;
    std::string_view ix = Attr(r, "IX");
    if (!ix.empty() && ParseInt(ix, v) && v == id) {
      section.remove_child(r);
      return true;
    }
  }
  return false;
}

// The page sheet annotations live in: the page's sheet in the pages part, or, for a
// page that has none there, the sheet of the page's own part that AddAnnotation made.
// Listing, adding and deleting all look in the same place.
XMLNode annotationSheet(const Page& page) {
  if (XMLNode s = page.pagesheetXML()) return s;
  if (!page.xml) return {};
  return FirstChild(RootElement(*page.xml), "PageSheet");
}

XMLNode annotationSection(const Page& page) {
  XMLNode sheet = annotationSheet(page);
  for (XMLNode c : ChildElements(sheet, "Section")) {
    if (Attr(c, "N") == "Annotation") return c;
  }
  return {};
}

// Rewrites the first cell of that name and appends one only when there is none, so repeated edits
// don't pile up cells.
void setRowCell(XMLNode row, std::string_view name, std::string_view text) {
  for (XMLNode c : ChildElements(row, "Cell")) {
    if (Attr(c, "N") == name) {
      SetAttr(c, "V", text);
      return;
    }
  }
  addCell(row, name, text);
}

}  // namespace

std::vector<Reviewer> Reviewers(const VisioFile& vis) {
  std::vector<Reviewer> out;
  XMLNode sec = reviewerSection(vis);
  for (XMLNode r : ChildElements(sec, "Row")) {
    Reviewer rv;
    rv.ID = ixOf(r);
    rv.row = r;
    for (XMLNode c : ChildElements(r, "Cell")) {
      std::string_view n = Attr(c, "N"), v = Attr(c, "V");
      if (n == "Name") rv.Name = v;
      else if (n == "Initials") rv.Initials = v;
      else if (n == "Color") rv.Color = v;
      else if (n == "ReviewerID") rv.ReviewerID = intOf(v);
      else if (n == "CurrentIndex") rv.CurrentIndex = intOf(v);
    }
    out.push_back(std::move(rv));
  }
  return out;
}

// Takes the row's IX, not its ReviewerID cell. The result is a copy, but its row handle still
// points into the document.
std::optional<Reviewer> GetReviewer(const VisioFile& vis, long long id) {
  for (Reviewer& r : Reviewers(vis)) {
    if (r.ID == id) return r;
  }
  return std::nullopt;
}

std::optional<Reviewer> AddReviewer(VisioFile& vis, std::string_view name, std::string_view initials,
                                    std::string_view color) {
  if (!vis.documentXML) return std::nullopt;
  XMLNode root = RootElement(*vis.documentXML);
  if (!root) return std::nullopt;
  XMLNode sec = reviewerSection(vis);
  if (!sec) {
    // A new section goes under DocumentSheet, or under the root when there is none;
    // reviewerSection searches at any depth and finds it in either place.
    XMLNode parent = FirstChild(root, "DocumentSheet");
    if (!parent) parent = root;
    sec = parent.append_child("Section");
    SetAttr(sec, "N", "Reviewer");
  }
  long long n = nextIX(sec);
  XMLNode row = sec.append_child("Row");
  SetAttr(row, "IX", std::to_string(n));
  addCell(row, "Name", name);
  addCell(row, "Initials", initials);
  addCell(row, "Color", color);
  // ReviewerID runs one ahead of IX: after rows 0 and 1 the new row has IX 2 and ReviewerID 3.
  addCell(row, "ReviewerID", std::to_string(n + 1));
  addCell(row, "CurrentIndex", "0");
  return Reviewer{n, std::string(name), std::string(initials), std::string(color), n + 1, 0, row};
}

// Only the reviewer's row goes; annotations naming that reviewer are left as they are.
bool DeleteReviewer(VisioFile& vis, long long id) {
  XMLNode sec = reviewerSection(vis);
  return sec && removeRow(sec, id);
}

std::vector<Annotation> Annotations(const Page& page) {
  std::vector<Annotation> out;
  for (XMLNode r : ChildElements(annotationSection(page), "Row")) {
    Annotation a;
    a.ID = ixOf(r);
    a.row = r;
    for (XMLNode c : ChildElements(r, "Cell")) {
      std::string_view n = Attr(c, "N"), v = Attr(c, "V");
      if (n == "X") a.X = toFloat(v);
      else if (n == "Y") a.Y = toFloat(v);
      else if (n == "Date") a.Date = v;
      else if (n == "Comment") a.Comment = v;
      else if (n == "ReviewerID") a.ReviewerID = intOf(v);
      else if (n == "MarkerIndex") a.MarkerID = intOf(v);
    }
    out.push_back(std::move(a));
  }
  return out;
}

// The reviewer number is written as given, without a check that such a reviewer exists. The page's
// own part must be present even when the sheet used lies in the pages part.
std::optional<Annotation> AddAnnotation(Page& page, long long reviewer_id, std::string_view comment, double x,
                                        double y) {
  if (!page.xml) return std::nullopt;
  XMLNode sheet = annotationSheet(page);
  if (!sheet) {
    XMLNode root = RootElement(*page.xml);
    if (!root) return std::nullopt;
    // Made directly under the root, where annotationSheet looks when the pages part has no sheet
    // for this page.
    sheet = root.append_child("PageSheet");
  }
  XMLNode sec;
  for (XMLNode c : ChildElements(sheet, "Section")) {
    if (Attr(c, "N") == "Annotation") {
      sec = c;
      break;
    }
  }
  if (!sec) {
    sec = sheet.append_child("Section");
    SetAttr(sec, "N", "Annotation");
  }
  long long n = nextIX(sec);
  XMLNode row = sec.append_child("Row");
  SetAttr(row, "IX", std::to_string(n));
  addCell(row, "X", fmtFloat(x));
  addCell(row, "Y", fmtFloat(y));
  addCell(row, "ReviewerID", std::to_string(reviewer_id));
  addCell(row, "MarkerIndex", std::to_string(n));
  addCell(row, "Comment", comment);
  addCell(row, "Date", "");
  return Annotation{n, x, y, reviewer_id, n, std::string(comment), "", row};
}

bool DeleteAnnotation(Page& page, long long id) {
  if (!page.xml) return false;
  XMLNode sec = annotationSection(page);
  return sec && removeRow(sec, id);
}

// Changes the XML row and this record together; other copies of the record keep their old text. A
// record without a row is left unchanged.
void Annotation::SetComment(std::string_view text) {
  if (!row) return;
  setRowCell(row, "Comment", text);
  Comment = text;
}

void Annotation::SetDate(std::string_view text) {
  if (!row) return;
  setRowCell(row, "Date", text);
  Date = text;
}

}  // namespace lantix::vsdx
