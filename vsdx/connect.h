// Glue between shapes (the Connect rows of a page), the built-in connector template and
// drawing a glued dynamic connector between two shapes.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "vsdx/shape.h"

namespace lantix::vsdx {

class VisioFile;

class Connect {
 public:
  std::string String() const;
  const std::string& ShapeID() const { return ToID; }
  const std::string& ConnectorShapeID() const { return FromID; }
  ShapePtr GetShape() const;
  ShapePtr ConnectorShape() const;
  void Remove();

  XMLNode xml;
  Page* page = nullptr;
  std::string FromID, ToID, FromRel, ToRel;
};
Connect newConnect(XMLNode element, Page* page);

// The opened connector template of one package.
class Media {
 public:
  ShapePtr StraightConnector() const { return find("STRAIGHT_CONNECTOR"); }
  ShapePtr CurvedConnector() const { return find("CURVED_CONNECTOR"); }
  ShapePtr Rectangle() const { return find("RECTANGLE"); }
  ShapePtr Circle() const { return find("CIRCLE"); }
  ShapePtr Line() const { return find("LINE"); }
  std::optional<std::string> RelsXML() const;
  VisioFile* GetVisioFile() const { return vis.get(); }
  Status Close();

  std::unique_ptr<VisioFile> vis;

 private:
  ShapePtr find(std::string_view key) const;
  // The template never changes once opened: each keyed shape is looked up once.
  mutable std::map<std::string, ShapePtr, std::less<>> found_;
};

// The template package's bytes, as the library builds them from its embedded parts.
const std::string& ConnectorTemplateBytes();

}  // namespace lantix::vsdx
