// The net-snmp tools' form of a client varbind, to compare a walk with the tool's
// field by field (header only: the client's tests and the walk engine's use it).
#pragma once

#include <fmt/format.h>

#include <string>

#include "internal/snmp/client/client.h"
#include "internal/snmp/snmptest/snmpd.h"

namespace lantix::snmp::snmptest {

// The tool's form of one of our varbinds, to compare both walks field by field.
inline ToolRow ToolForm(const client::Varbind& vb) {
  ToolRow r;
  r.Name = vb.Name;
  auto u = [&] { return std::to_string(std::get<uint64_t>(vb.Val)); };
  switch (vb.Type) {
    case client::ber::kInteger: r.Type = "INTEGER"; r.Value = std::to_string(std::get<int64_t>(vb.Val)); break;
    case client::ber::kCounter32: r.Type = "Counter32"; r.Value = u(); break;
    case client::ber::kGauge32: r.Type = "Gauge32"; r.Value = u(); break;
    case client::ber::kTimeTicks: r.Type = "Timeticks"; r.Value = u(); break;
    case client::ber::kCounter64: r.Type = "Counter64"; r.Value = u(); break;
    case client::ber::kObjectIdentifier: r.Type = "OID"; r.Value = std::get<client::ObjectIdentifier>(vb.Val).Dotted; break;
    case client::ber::kIpAddress: {
      const auto& b = std::get<std::string>(vb.Val);
      r.Type = "IpAddress";
      for (size_t i = 0; i < b.size(); ++i) {
        r.Value += (i ? "." : "") + std::to_string(static_cast<unsigned char>(b[i]));
      }
      break;
    }
    case client::ber::kOctetString: {
      const auto& b = std::get<std::string>(vb.Val);
      r.Type = b.empty() ? "STRING" : "Hex-STRING";
      for (unsigned char c : b) r.Value += fmt::format("{:02X}", c);
      break;
    }
    case client::ber::kNoSuchObject: r.Type = "NoSuchObject"; break;
    case client::ber::kNoSuchInstance: r.Type = "NoSuchInstance"; break;
    case client::ber::kEndOfMibView: r.Type = "EndOfMibView"; break;
    default: r.Type = fmt::format("type-{:#x}", vb.Type); break;
  }
  return r;
}

}  // namespace lantix::snmp::snmptest
