// Private helpers of the exports group, shared by its sources and its benchmarks.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/api/handlers/respond.h"
#include "internal/base/time.h"
#include "internal/store/topology.h"

namespace lantix::api::handlers::exports {

// The server's local time through a strftime format.
std::string LocalStamp(Time t, const char* format);
// Local time with seconds and the zone offset, no fraction ("Z" at offset 0).
std::string RFC3339Seconds(Time t);
// True when a spreadsheet would read a cell beginning so as a formula: "=", "+", "-",
// "@", tab or carriage return first.
bool SpreadsheetFormulaLead(std::string_view v);
// A CSV field, quoted when it holds a comma, a semicolon, a quote or a line break or
// begins with white space; a field with a formula lead is written behind an
// apostrophe, so that it stays text.
void AppendCSVField(std::string& out, std::string_view v);
void AppendDeviceRecord(std::string& out, const store::DeviceExportRow& d);
extern const char kDeviceCSVHeader[];
// The header record and one record per row, written through a 4 KiB buffer.
bool WriteDeviceCSV(httpd::BodyWriter& w, const std::vector<store::DeviceExportRow>& rows);
// The same rows as the JSON list the export answers, written a few rows at a time.
bool WriteDeviceJSON(httpd::BodyWriter& w, const std::vector<store::DeviceExportRow>& rows);
json DeviceRowJSON(const store::DeviceExportRow& d);
// The remote port of a layer-2 neighbour: its description when that reads as an
// interface name, else its port ID.
std::string ResolveL2RemotePort(std::string_view descr, std::string_view port_id);
// Replaces every multi-access segment of three or more devices by one pseudonode
// joined to each member; segments of two keep their links.
// Interfaces by their own IDs (views of the records' texts).
using InterfacesByID = std::map<std::string_view, const store::InterfaceLabel*, std::less<>>;
store::TopologyGraph& TransformGraphPseudonodes(store::TopologyGraph& g, const InterfacesByID& ifaces);

}  // namespace lantix::api::handlers::exports
