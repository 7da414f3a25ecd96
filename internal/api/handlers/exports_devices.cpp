// The devices of a scope as CSV (streamed through one small buffer) or JSON, and the
// group's construction and bindings.
#include <time.h>

#include <fmt/format.h>

#include "internal/api/handlers/exports_common.h"
#include "internal/api/handlers/exports_handler.h"
#include "internal/base/answer_list.h"
#include "internal/store/store.h"

namespace lantix::api::handlers {

// Answers the devices of a scope as CSV or JSON and ties the group's handlers to their endpoint
// descriptions. ExportDevices resolves the areas, reads the rows whole from the store and leaves a
// callback in the response; WriteDeviceCSV or WriteDeviceJSON then encodes one row at a time into
// a buffer that is written out once it reaches 4096 bytes. Stored text bound for a CSV cell goes
// through AppendCSVField, which quotes it and keeps formulas from running. The store is kept by
// reference, so it must outlive the handler.
ExportsHandler::ExportsHandler(HandlerContext& hc, store::Store& st)
    : GroupBase(hc), AreaScope(st, hc.log), st_(st), restoreDiskSpace_(statRestoreDiskSpace) {}

// Each row pairs a handler with the Endpoint that describes it. ExportDevices and ExportVisio name
// the same Endpoint again when they build their Input, so a change of pairing has to be made in
// both places.
void ExportsHandler::Bind(httpd::Bindings& b) {
  bindEndpoints(b, this,
                {
                    {"ExportDevices", &ExportsHandler::ExportDevices, &kExportDevices},
                    {"ExportConfig", &ExportsHandler::ExportConfig, &kExportConfig},
                    {"ImportConfig", &ExportsHandler::ImportConfig, &kImportConfig},
                    {"ExportDatabase", &ExportsHandler::ExportDatabase, &kExportDatabase},
                    {"ImportDatabase", &ExportsHandler::ImportDatabase, &kImportDatabase},
                    {"ExportVisio", &ExportsHandler::ExportVisio, &kExportVisio},
                });
}

namespace exports {

// Formats in the server's local zone. localtime_r fills the caller's own struct, so concurrent
// requests share nothing. strftime returns 0 when the text does not fit the 64 bytes, which makes
// the result empty; "%Y%m%d-%H%M%S" needs only 15.
std::string LocalStamp(Time t, const char* format) {
  time_t secs = std::chrono::system_clock::to_time_t(std::chrono::time_point_cast<std::chrono::seconds>(t));
  struct tm tm {};
  localtime_r(&secs, &tm);
  char buf[64];
  size_t n = strftime(buf, sizeof buf, format, &tm);
  return std::string(buf, n);
}

std::string RFC3339Seconds(Time t) {
  // floor goes to the earlier second for times before 1970 too, where a plain cast would round
  // towards 1970.
  time_t secs = std::chrono::system_clock::to_time_t(std::chrono::time_point_cast<std::chrono::seconds>(
      std::chrono::floor<std::chrono::seconds>(t)));
  struct tm tm {};
  localtime_r(&secs, &tm);
  char buf[64];
  size_t n = strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out(buf, n);
  // tm_gmtoff is seconds east of UTC at that moment, daylight saving included. The sign is taken
  // off before the division so that both parts come out positive: -12600 becomes 12600, which
  // gives 3 hours and 1800 / 60 = 30 minutes, written "-03:30".
  long off = tm.tm_gmtoff;
  if (off == 0) return out + "Z";
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  return out + fmt::format("{}{:02}:{:02}", sign, off / 3600, (off % 3600) / 60);
}

bool SpreadsheetFormulaLead(std::string_view v) {
  // The test for empty has to come first, since front() of an empty view is undefined.
  return !v.empty() && std::string_view("=+-@\t\r").find(v.front()) != std::string_view::npos;
}

// Writes one cell without its separator; the caller adds the comma or line feed. Plain text goes
// out as it is, =1+1 becomes '=1+1, and =A,"B" becomes "'=A,""B""" because the comma and the inner
// quotes force quoting as well.
void AppendCSVField(std::string& out, std::string_view v) {
  // A spreadsheet runs a cell that begins with one of these as a formula (a host name
  // of "=HYPERLINK(...)" learnt from a device would be one): a leading apostrophe makes
  // it text.
  const bool formula = SpreadsheetFormulaLead(v);
  // A formula cell is left out of the leading blank rule, as the apostrophe will be its first
  // character. It can still be quoted by the search for separators below.
  bool quote = !formula && !v.empty() &&
               (v.front() == ' ' || v.front() == '\t' || v.front() == '\r' || v.front() == '\n' || v.front() == '\v' ||
                v.front() == '\f');
  // A semicolon is the field separator of spreadsheets in many locales: quoted, it
  // cannot start a cell of its own there either.
  if (!quote) quote = v.find_first_of(",;\"\r\n") != std::string_view::npos;
  if (!quote) {
    if (formula) out.push_back('\'');
    out.append(v);
    return;
  }
  out.push_back('"');
  if (formula) out.push_back('\'');
  for (char c : v) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
}

// The order of the cells has to follow kDeviceCSVHeader: ten texts, three flags, two times, the
// areas and the interface count make its 17 columns.
void AppendDeviceRecord(std::string& out, const store::DeviceExportRow& d) {
  const std::string_view fields[] = {d.ID,       d.RouterID, d.Hostname,        d.DNSName,    d.Vendor,
                                     d.DeviceType, d.Model,  d.Platform,        d.SoftwareVersion, d.SysObjectID};
  for (const auto& f : fields) {
    AppendCSVField(out, f);
    out.push_back(',');
  }
  out.append(d.IsABR ? "true," : "false,");
  out.append(d.IsASBR ? "true," : "false,");
  out.append(d.IsCollector ? "true," : "false,");
  AppendCSVField(out, RFC3339Seconds(d.FirstSeen));
  out.push_back(',');
  AppendCSVField(out, RFC3339Seconds(d.LastSeen));
  out.push_back(',');
  // Several areas come as one text joined by commas, so the cell gets quoted and stays a single
  // column.
  AppendCSVField(out, d.Areas);
  out.push_back(',');
  out.append(std::to_string(d.InterfaceCount));
  out.push_back('\n');
}

const char kDeviceCSVHeader[] =
    "ID,Router ID,Hostname,DNS Name,Vendor,Device Type,Model,Platform,Software Version,SysObject ID,ABR,ASBR,"
    "Collector,First Seen,Last Seen,Areas,Interfaces\n";

// The header is put in the buffer before the loop, so an empty list of rows still gives a file
// with its header line.
bool WriteDeviceCSV(httpd::BodyWriter& w, const std::vector<store::DeviceExportRow>& rows) {
  constexpr size_t kBuffer = 4096;
  std::string buf;
  // Twice the flush size leaves room for the row that crosses the threshold, so the buffer seldom
  // has to grow.
  buf.reserve(kBuffer * 2);
  buf.append(kDeviceCSVHeader);
  for (const auto& row : rows) {
    AppendDeviceRecord(buf, row);
    if (buf.size() >= kBuffer) {
      // Write errors end the body early; the client sees it cut off.
      if (!w.Write(buf)) return false;
      buf.clear();
    }
  }
  return w.Write(buf);
}

bool WriteDeviceJSON(httpd::BodyWriter& w, const std::vector<store::DeviceExportRow>& rows) {
  constexpr size_t kBuffer = 4096;
  std::string buf = "[";
  buf.reserve(kBuffer * 2);
  // The buffer is emptied between rows and cannot tell whether a row came before, so this flag
  // decides on the comma. No rows at all give "[]".
  bool first = true;
  for (const auto& row : rows) {
    if (!first) buf.push_back(',');
    first = false;
    // With the replace handler, bytes that are not valid UTF-8 turn into the replacement
    // character. The default handler would throw in the middle of a body whose status is already
    // set.
    AppendEscapedJSON(buf, DeviceRowJSON(row).dump(-1, ' ', false, json::error_handler_t::replace));
    if (buf.size() >= kBuffer) {
      if (!w.Write(buf)) return false;
      buf.clear();
    }
  }
  buf.append("]\n");
  return w.Write(buf);
}

// The keys and their types have to match the schema in kExportDevices. is_ospf_abr and
// is_isis_l1l2 appear only here; the CSV has no column for them.
json DeviceRowJSON(const store::DeviceExportRow& d) {
  json j = json::object();
  j["id"] = d.ID;
  j["router_id"] = d.RouterID;
  j["hostname"] = d.Hostname;
  j["dns_name"] = d.DNSName;
  j["vendor"] = d.Vendor;
  j["device_type"] = d.DeviceType;
  j["model"] = d.Model;
  j["platform"] = d.Platform;
  j["software_version"] = d.SoftwareVersion;
  j["sys_object_id"] = d.SysObjectID;
  j["is_ospf_abr"] = d.IsOSPFABR;
  j["is_isis_l1l2"] = d.IsISISL1L2;
  j["is_abr"] = d.IsABR;
  j["is_asbr"] = d.IsASBR;
  j["is_collector"] = d.IsCollector;
  j["first_seen"] = FormatRFC3339(d.FirstSeen);
  j["last_seen"] = FormatRFC3339(d.LastSeen);
  j["areas"] = d.Areas;
  j["interface_count"] = d.InterfaceCount;
  return j;
}

}  // namespace exports

const Endpoint ExportsHandler::kExportDevices = {
    .holds = {httpd::WorkKind::kStream, httpd::Deadline::kExports, httpd::Access::kReadsOnly},
    .summary = "The devices of a scope, as JSON or as a CSV file",
    .description = "One row per device with its areas and interface count. `format=csv` answers a file "
                   "(text/csv, one header line) to download; a scope without areas answers an empty JSON list.",
    .params = Params({
        kScopeParams(),
        {{.name = "format", .description = "csv for a CSV file; anything else (or nothing) for JSON.",
          .enumeration = {"json", "csv"}, .default_value = "json", .lenient = true,
          .lenient_reads_as = "any value other than \"csv\" exactly (case matters) answers JSON"}},
    }),
    .answers = {{.status = 200,
                 .description = "The devices (JSON), or with format=csv a CSV file.",
                 .schema = httpd::ArrayOf(R"({"type":"object","properties":{"id":{"type":"string","format":"uuid"},
                    "router_id":{"type":"string"},"hostname":{"type":"string"},"dns_name":{"type":"string"},
                    "vendor":{"type":"string"},"device_type":{"type":"string"},"model":{"type":"string"},
                    "platform":{"type":"string"},"software_version":{"type":"string"},"sys_object_id":{"type":"string"},
                    "is_ospf_abr":{"type":"boolean"},"is_isis_l1l2":{"type":"boolean"},"is_abr":{"type":"boolean"},
                    "is_asbr":{"type":"boolean"},"is_collector":{"type":"boolean"},
                    "first_seen":{"type":"string","format":"date-time"},"last_seen":{"type":"string","format":"date-time"},
                    "areas":{"type":"string","description":"The identifiers of the requested areas the device is in, sorted and joined by \", \"."},"interface_count":{"type":"integer"}}})")},
                {.status = 200, .description = "with format=csv", .schema = R"({"type":"string"})",
                 .media_type = "text/csv"}},
    .errors = {400, 500},
};

void ExportsHandler::ExportDevices(Request& req, Response& res) {
  const Input in(req, kExportDevices);
  auto area_ids = resolveAreaIDs(res, in);
  if (!area_ids) return;
  // This answer comes before the format is looked at, so a scope without areas gives a JSON list
  // for format=csv too.
  if (area_ids->empty()) {
    writeJSON(res, 200, json::array());
    return;
  }
  auto rows = st_.ListDevicesForExport(req.ctx, *area_ids);
  if (!rows) {
    writeInternalError(res, rows.error(), "export devices");
    return;
  }
  // The rows are read whole before the status (a failed read is never a 200); the
  // answer is encoded row by row as it is sent, never as one tree beside them.
  auto shared = std::make_shared<std::vector<store::DeviceExportRow>>(std::move(*rows));
  // The comparison is exact: "CSV" or a missing format takes the JSON branch, as the endpoint's
  // description promises.
  if (in.Text("format") != "csv") {
    res.status = 200;
    res.headers.Set("Content-Type", "application/json");
    // The callback outlives this call, so it holds the rows through its own copy of the shared
    // pointer and captures nothing of the request.
    res.stream = [shared](httpd::BodyWriter& w) { return exports::WriteDeviceJSON(w, *shared); };
    return;
  }
  res.status = 200;
  res.headers.Set("Content-Type", "text/csv");
  res.headers.Set("Content-Disposition", "attachment; filename=\"lantix-devices-" +
                                             exports::LocalStamp(opts_.clock(), "%Y%m%d-%H%M%S") + ".csv\"");
  res.stream = [shared](httpd::BodyWriter& w) { return exports::WriteDeviceCSV(w, *shared); };
}

}  // namespace lantix::api::handlers
