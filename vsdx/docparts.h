// Document parts beside the drawing: core and custom properties, review comments, data
// connections and record sets.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/time.h"
#include "vsdx/errors.h"
#include "vsdx/xml.h"

namespace lantix::vsdx {

class VisioFile;

struct CoreProperties {
  std::string Title, Subject, Creator, Keywords, Description, LastModBy, Revision, Created, Modified;
};

struct CustomProperty {
  std::string Name, Value, Type;
};

struct RootRelationship {
  std::string ID, Type, Target;
};

// One parsed part shared by every record read from it, so that changes made through
// records of different listings land in one tree and never overwrite each other.
struct SharedPart {
  std::shared_ptr<XMLDoc> doc;
  std::string bytes;  // what the part held when `doc` was parsed or last written
};

struct Author {
  long long ID = 0;
  std::string Name, Initials;
  long long Color = 0;  // ResolutionID; never written
  XMLNode xml;
};

struct Comment {
  long long ID = 0, AuthorID = 0, PageID = 0, ShapeID = 0;
  Time Date{}, EditDate{};  // the zero time when missing or unreadable
  bool Done = false;
  std::string Text;
  XMLNode xml;
  VisioFile* vis = nullptr;
  std::shared_ptr<XMLDoc> tree;  // keeps `xml` alive

  void Delete();
  void SetText(std::string_view text);
  void SetDone(bool done);
  std::shared_ptr<vsdx::Author> Author() const;
};

struct DataConnection {
  long long ID = 0;
  std::string FileName, ConnectionName;
  bool AlwaysUseConnectionFile = false;
  std::string Command;
  long long Timeout = 0;
  XMLNode xml;
};

struct DataColumn {
  long long ID = 0;
  std::string Name, Label, DataType;
  long long LangID = 0, Currency = 0;
  XMLNode xml;
};

struct DataRecord {
  long long RowID = 0;
  std::map<std::string, std::string> Values;
  XMLNode xml;
};

struct DataRecordSet {
  long long ID = 0, ConnectionID = 0;
  std::string Name, Command;
  long long RefreshInterval = 0;
  bool RefreshOnOpen = false, RefreshOverwrite = false;
  std::vector<DataColumn> Columns;
  std::vector<DataRecord> Records;
  XMLNode xml;
  VisioFile* vis = nullptr;
  std::shared_ptr<XMLDoc> tree;

  // Appends a row and writes the record-sets part; none without an element.
  DataRecord* AddRecord(const std::map<std::string, std::string>& values);
  DataRecord* GetRecord(long long row_id);
};

// RFC 3339 to the second with the local time zone's offset ("Z" for UTC).
std::string formatLocalRFC3339(Time t);
// The initials of a name: its first character and each that follows a space.
std::string authorInitials(std::string_view name);

}  // namespace lantix::vsdx
