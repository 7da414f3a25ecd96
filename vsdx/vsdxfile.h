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
#include "vsdx/xml.h"
#include "vsdx/zip.h"

namespace lantix::vsdx {

class VisioFile;

// One drawing page or one master; a view into its owning package.
struct Page {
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
