// One drawing package held in memory: every part as bytes in the part map, the parts
// the library edits as element trees, and one Page record per drawing page and master.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "vsdx/connect.h"
#include "vsdx/docparts.h"
#include "vsdx/errors.h"
#include "vsdx/shape.h"
#include "vsdx/styles.h"
#include "vsdx/template.h"
#include "vsdx/theme.h"
#include "vsdx/validate.h"
#include "vsdx/xml.h"
#include "vsdx/zip.h"

namespace lantix::vsdx {

class VisioFile;

struct ImportOptions {
  // Replace themed colour formulas of the copy by the colours they give in the source.
  bool InlineTheme = true;
};

// One drawing page or one master; a view into its owning package.
struct Page : public ShapeParent {
  // PageContents or MasterContents; masters that name the same part share its tree.
  std::shared_ptr<XMLDoc> xml;
  std::string filename;         // part path, a key of the part map
  std::string name;
  std::string pageID;
  std::string relID;
  VisioFile* vis = nullptr;
  std::string MasterUniqueID;
  std::string MasterBaseID;
  std::string RelsXMLFile;           // set only when that part exists and parses
  std::shared_ptr<XMLDoc> RelsXML;   // absent when RelsXMLFile is empty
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
  std::vector<Connect> Connects() const;
  void AddConnect(const Connect& c);
  Result<std::vector<ShapePtr>> GetConnectorsBetween(std::string_view id_a, std::string_view text_a,
                                                     std::string_view id_b, std::string_view text_b) const;

  // Creating content.
  ShapePtr AddShape();
  ShapePtr GroupShapes(const std::vector<ShapePtr>& members, double margin);
  // What GroupShapes does in two steps, for members already written out: the box the
  // members take with the margin (moving each member's pin into the box as grouping
  // does), then a group of that box whose members are the given text.
  struct GroupBox {
    double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  };
  std::optional<GroupBox> PlaceInGroupBox(const std::vector<ShapePtr>& members, double margin);
  ShapePtr AddGroupOfText(const GroupBox& box, DeflatedText members_text);
  // The group AddGroupOfText would add, written into `out` as saving would write it
  // instead of being left in the tree (it takes its ID all the same).
  Status WriteGroupOfText(const GroupBox& box, const DeflatedText& members_text, TextDeflater& out);

  // Shapes written out before saving, so that a large drawing need not hold every
  // shape as elements: TakeShapeText serializes a shape element with its members as
  // saving would, notes the colours and fonts its cells name for the document's lists,
  // and removes the element from the tree. AppendText puts such text, deflated as it
  // was gathered, under `parent` at its end, where saving writes it back in place.
  std::string TakeShapeText(XMLNode element);
  void AppendText(XMLNode parent, DeflatedText text);
  std::vector<DeflatedText> written_text;
  std::set<std::string> written_colors, written_fonts;
  // Imports `master` of another package into this page's package and places one instance.
  Result<ShapePtr> AddShapeFromExternalMaster(const Page* master, double x, double y);
};

class VisioFile {
 public:
  // The only constructor: opens a package held in memory. Every part is parsed once,
  // however many pages or masters name it. With `max_parsed_bytes` (0: none) opening
  // fails with ErrPartsTooLarge, before the part that would pass it is parsed, when
  // the parts it reads hold more bytes than that.
  static Result<std::unique_ptr<VisioFile>> OpenBytes(std::string_view bytes, const ZipLimits& limits = {},
                                                      std::size_t max_parsed_bytes = 0);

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
  // failed save never leaves a truncated package behind (a path that is a device, a
  // pipe or a symbolic link is written in place: see writeFileBytes).
  Status SaveVsdx(const std::string& path);

  // Stores a PNG as a new media part related to `page`; the relationship ID.
  Result<std::string> AddImage(Page* page, std::string_view data);
  void addContentTypeDefault(std::string_view extension, std::string_view content_type);
  void InvalidateInstanceCachesForMaster(std::string_view master_id);

  // The page collection.
  Result<Page*> AddPage(std::string_view name) { return AddPageAt(-1, name); }
  Result<Page*> AddPageAt(int position, std::string_view name);
  Result<Page*> CopyPage(const Page* source, int position, std::string_view name);
  void RemovePageByIndex(int index);
  void RemovePageByName(std::string_view name);
  // Copies a shape element (of any page or package) onto `target` with fresh shape IDs.
  XMLNode CopyShape(const XMLNode& shape, Page* target);
  std::string getNewPageName(std::string_view wanted) const;
  long long getMaxPageID() const;
  std::string updatePagesXMLRels(std::string_view target);
  int resolvePageIndex(int position, const Page* reference) const;
  void updateContentTypesXML(std::string_view part_file);
  void addPageToAppXML(std::string_view name);
  void removePageFromAppXML(std::string_view name);
  std::string getAppXMLValue(std::string_view heading) const;
  void setAppXMLValue(std::string_view heading, std::string_view value);
  bool titlesOfPartsContains(std::string_view title) const;
  void addTitlesOfPartsItem(std::string_view title);

  // Masters.
  Result<Page*> CreateMaster(std::string_view name);
  Result<Page*> DuplicateMaster(std::string_view source, std::string_view name);
  Status DeleteMaster(std::string_view name);
  Page* GetMasterPage(std::string_view name) const;
  long long getMaxMasterID() const;
  Status initMastersXML();
  void addMasterRel(std::string_view id, std::string_view target);
  void addMasterContentType(std::string_view part_name);
  void ensurePageMasterRel(Page* page, std::string_view target);
  void addDocumentRel(std::string_view type, std::string_view target);
  void addContentTypesOverride(std::string_view part_name, std::string_view content_type);

  // Style sheets of the document part.
  std::vector<StyleSheetPtr> StyleSheets() const;
  StyleSheetPtr StyleSheetByID(std::string_view id) const;
  StyleSheetPtr StyleSheetByName(std::string_view name) const;
  StyleSheetPtr CreateStyleSheet(std::string_view name);
  // The theme part, parsed afresh; none without a well-formed theme part.
  ThemePtr Theme() const;

  // Copies a master of another package here with its base master, the masters its
  // shapes name and its images; the master's ID here. Parts and relationship IDs are
  // taken free, so no master of this package is overwritten.
  Result<std::string> ImportMaster(const Page* master) { return ImportMasterWithOptions(master, ImportOptions{}); }
  Result<std::string> ImportMasterWithOptions(const Page* master, ImportOptions options);

  // Fills the tags of page names and shape texts from `ctx`, changing the package.
  void RenderTemplate(const TemplateContext& ctx);

  // Every finding of the packaging and reference checks, errors first.
  ValidationResult Validate() const;

  // Core and custom document properties, package relationships. A part made here is
  // registered (content type and package relationship) so that readers find it.
  vsdx::CoreProperties CoreProperties() const;
  void SetCoreProperties(const vsdx::CoreProperties& props);
  std::vector<CustomProperty> CustomProperties() const;
  std::pair<std::string, bool> GetCustomProperty(std::string_view name) const;
  void SetCustomProperty(std::string_view name, std::string_view value);
  std::vector<RootRelationship> RootRelationships() const;

  // Review comments, one tree per document for every record.
  std::vector<Comment> Comments();
  std::vector<Comment> CommentsForPage(long long page_id);
  std::vector<Comment> CommentsForShape(long long page_id, long long shape_id);
  std::vector<Author> Authors();
  std::shared_ptr<Author> GetAuthor(long long id);
  Result<Comment> AddComment(long long page_id, std::string_view text, std::string_view author) {
    return AddShapeComment(page_id, 0, text, author);
  }
  // Fails, changing nothing, when the package's comments part does not parse.
  Result<Comment> AddShapeComment(long long page_id, long long shape_id, std::string_view text, std::string_view author);
  void addContentType(std::string_view part_name, std::string_view content_type);
  void addRelationship(std::string_view target, std::string_view type);
  // The comments tree; none when the part is missing or does not parse.
  std::shared_ptr<XMLDoc> getCommentsXML();
  void markCommentsModified(const std::shared_ptr<XMLDoc>& tree);

  // Data connections and record sets.
  std::vector<DataConnection> DataConnections() const;
  std::shared_ptr<DataConnection> GetDataConnection(long long id) const;
  std::vector<DataRecordSet> DataRecordSets();
  std::shared_ptr<DataRecordSet> GetDataRecordSet(long long id);
  // Fails when the package's record-sets part does not parse.
  Result<DataRecordSet> CreateDataRecordSet(std::string_view name, const std::vector<std::string>& columns);
  std::shared_ptr<XMLDoc> recordSetsTree();
  void writeRecordSets(const std::shared_ptr<XMLDoc>& tree);

  SharedPart commentsPart, recordSetsPart;

  // Moves on with every edit through the library's operations that can change styles,
  // masters or the theme; caches of derived records compare it.
  std::uint64_t Generation() const { return generation_; }
  // A number no other package record of this process has had or will have: caches kept
  // beyond one call know their package by it, never by its address.
  std::uint64_t Serial() const { return serial_; }
  void Touch() { ++generation_; }
  // The package's own style cache, which the effective style of its shapes reads.
  StyleCache& styleCache() const;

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
  std::unique_ptr<Media> cachedMedia;  // the connector template, opened on first use

  // Draws a dynamic connector from `from` to `to` on `page`, glued at both ends.
  Result<ShapePtr> ConnectShapes(Page* page, const ShapePtr& from, const ShapePtr& to) {
    return ConnectShapesWithStyle(page, from, to, "straight");
  }
  Result<ShapePtr> ConnectShapesWithStyle(Page* page, const ShapePtr& from, const ShapePtr& to,
                                          std::string_view style);
  void ensureMasterPages(Page* page, Media& media, const Shape& connector);

  void refreshDocumentColorPalette();
  void refreshFaceNames();
  void refreshAppXMLHLinks();
  void refreshPageRecalcTriggers();
  void updateMastersXMLInZip();

 private:
  std::uint64_t generation_ = 0;
  std::uint64_t serial_ = NextSerial();
  static std::uint64_t NextSerial();
  mutable std::shared_ptr<StyleCache> styleCache_;
  VisioFile() = default;
  Status loadPages();
  Status loadCommonXML();
  // fileToXML for the parts opening reads, counted against the bound.
  Result<std::unique_ptr<XMLDoc>> parseAtOpen(const std::string& path);
  std::size_t parsedBytes_ = 0, maxParsedBytes_ = 0;
 public:
  // Fails only with ErrPartsTooLarge, while opening under a bound.
  Status loadMasterPages();

 private:
  Result<Page*> createPage(const std::string& contents, std::string_view name, XMLNode page_element, int position,
                           const Page* reference, const std::string& part_file);
  std::string freePagePart() const;
};

// The content type of an image extension; empty for one outside the table.
std::string mediaContentType(std::string_view extension);
bool isDynamicConnectorName(std::string_view name);

// Empties the window settings part, keeping its root and the text between children.
Result<std::string> stripWindowsChildren(std::string_view bytes);

// Creates the parent folder (0755) and writes the file (0644) through a temporary file
// in the same folder, renamed over the target; a target that exists and is not a
// regular file (a device, a pipe, a symbolic link) is written in place instead.
Status writeFileBytes(const std::string& path, std::string_view bytes);

}  // namespace lantix::vsdx
