// One drawing package held in memory: every part as bytes in the part map, the parts
// the library edits as element trees, and one Page record per drawing page and master.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vsdx/errors.h"
#include "vsdx/shape.h"
#include "vsdx/xml.h"
#include "vsdx/zip.h"

namespace lantix::vsdx {

class VisioFile;

// One drawing page or one master; a view into its owning package.
struct Page : public ShapeParent {
  std::unique_ptr<XMLDoc> xml;  // PageContents or MasterContents
  std::string filename;         // part path, a key of the part map
  std::string name;
  std::string pageID;
  std::string relID;
  VisioFile* vis = nullptr;
  std::string MasterUniqueID;
  std::string MasterBaseID;
  std::string RelsXMLFile;           // set only when that part exists and parses
  std::unique_ptr<XMLDoc> RelsXML;   // absent when RelsXMLFile is empty
  int MaxID = 0;

  const std::string& Name() const { return name; }
  const std::string& PageID() const { return pageID; }
  XMLDoc* XML() const { return xml.get(); }
  bool IsMasterPage() const;
  XMLNode pagesheetXML() const;
  double Width() const;
  double Height() const;
  void SetWidth(double w);
  void SetHeight(double h);
  int IndexNum() const;
  Page* BackgroundPage() const;
  void SetBackgroundPage(const Page* background);
  bool IsBackgroundPage() const;
  void SetAsBackgroundPage(bool flag);
  std::vector<ShapePtr> AllShapesWithBackground() const;

  std::vector<ShapePtr> shapes() const;  // one container record per Shapes element
  std::vector<ShapePtr> ChildShapes() const;
  std::vector<ShapePtr> AllShapes() const;
  int SetMaxIDs();
  void SetName(std::string_view new_name);
  void removeChildShape(const Shape& shape) override;
  int AddLayer(std::string_view layer_name);

  ShapePtr FindShapeByID(std::string_view id) const;
  std::vector<ShapePtr> FindShapesByID(std::string_view id) const;
  ShapePtr FindShapeByText(std::string_view text) const;
  std::vector<ShapePtr> FindShapesByText(std::string_view text) const;
  ShapePtr FindShapeByAttr(std::string_view attr, std::string_view value) const;
  std::vector<ShapePtr> FindShapesWithSameMaster(const Shape& shape) const;
  Result<std::vector<ShapePtr>> FindShapesByRegex(std::string_view pattern) const;
  ShapePtr FindShapeByPropertyLabel(std::string_view label) const;
  std::vector<ShapePtr> FindShapesByPropertyLabel(std::string_view label) const;
  ShapePtr FindShapeByPropertyLabelValue(std::string_view label, std::string_view value) const;
  std::vector<ShapePtr> FindShapesByPropertyLabelValue(std::string_view label, std::string_view value) const;
  void FindReplace(std::string_view search, std::string_view replacement);
  void ApplyTextContext(const std::map<std::string, std::string>& values);
  void AutoSize(double margin);
  Result<std::vector<ShapePtr>> UngroupShape(const ShapePtr& group);
  int DisconnectShapes(const Shape* from, const Shape* to);

  // Creating content.
  ShapePtr AddShape();
  ShapePtr GroupShapes(const std::vector<ShapePtr>& members, double margin);
};

class VisioFile {
 public:
  // The only constructor: opens a package held in memory.
  static Result<std::unique_ptr<VisioFile>> OpenBytes(std::string_view bytes, const ZipLimits& limits = {});

  Status Close();

  bool IsStencil() const { return Pages.empty() && !MasterPages.empty(); }
  Page* GetPage(int index) const;
  std::vector<std::string> GetPageNames() const;
  Page* GetPageByName(std::string_view name) const;
  Page* GetPageByID(std::string_view id) const;
  Page* GetMasterPageByID(std::string_view id) const;
  XMLDoc* AppXML() const { return appXML.get(); }
  XMLDoc* PagesXML() const { return pagesXML.get(); }
  XMLNode MastersXML() const { return mastersXML; }

  // Runs the document-wide refresh steps, writes every tree back into the part map
  // and returns the package's bytes. The file stays usable.
  Result<std::string> SaveVsdxBytes();
  // The same, written to `path` through a temporary file renamed into place, so a
  // failed save never leaves a truncated package behind.
  Status SaveVsdx(const std::string& path);

  // Stores a PNG as a new media part related to `page`; the relationship ID.
  Result<std::string> AddImage(Page* page, std::string_view data);
  void addContentTypeDefault(std::string_view extension, std::string_view content_type);
  void InvalidateInstanceCachesForMaster(std::string_view master_id);

  // The parsed part at `path`; none (and no error) when the package has no such part.
  Result<std::unique_ptr<XMLDoc>> fileToXML(const std::string& path) const;

  std::string Filename;
  std::vector<std::unique_ptr<Page>> Pages;
  std::vector<std::unique_ptr<Page>> MasterPages;
  std::map<std::string, std::string> ZipFileContents;

  std::unique_ptr<XMLDoc> pagesXML;
  std::unique_ptr<XMLDoc> pagesXMLRels;
  std::unique_ptr<XMLDoc> contentTypesXML;
  std::unique_ptr<XMLDoc> appXML;
  std::unique_ptr<XMLDoc> documentXML;
  std::unique_ptr<XMLDoc> documentXMLRels;
  std::unique_ptr<XMLDoc> rootRelsXML;
  std::unique_ptr<XMLDoc> coreXML;
  std::unique_ptr<XMLDoc> customXML;
  std::unique_ptr<XMLDoc> mastersDoc;  // the document that holds mastersXML
  XMLNode mastersXML;                  // root element of visio/masters/masters.xml
  std::map<std::string, Page*> masterIndex;

  void refreshDocumentColorPalette();
  void refreshFaceNames();
  void refreshAppXMLHLinks();
  void refreshPageRecalcTriggers();
  void updateMastersXMLInZip();

 private:
  VisioFile() = default;
  Status loadPages();
  Status loadCommonXML();
  void loadMasterPages();
};

// Empties the window settings part, keeping its root and the text between children.
Result<std::string> stripWindowsChildren(std::string_view bytes);

// Creates the parent folder (0755) and writes the file (0644) through a temporary file
// in the same folder, renamed over the target.
Status writeFileBytes(const std::string& path, std::string_view bytes);

}  // namespace lantix::vsdx
