/*
 * Finds which IS-IS MIB an SNMP agent serves by asking for the SysAdminState object under the
 * standard base and then under the Cisco one. probeISISMIB returns the base that holds it, from
 * which multi-area polling builds its OID set. If neither does, the error tells an agent that
 * answered without the object from one that gave no answer or refused the credentials.
 */
#include <fmt/format.h>

#include "internal/isissnmp/mib.h"

namespace lantix::isissnmp {

namespace lg = logging;
using snmp::client::SNMPClient;
namespace ber = snmp::client::ber;

// Only a failed Get sets err. An empty reply or an SNMP error status counts as answered but not
// present.
PrefixProbe probeOnePrefix(const Context& ctx, SNMPClient& c, const std::string& oid) {
  PrefixProbe p;
  auto pkt = c.Get(ctx, {oid});
  if (!pkt) {
    p.err = pkt.error();
    return p;
  }
  p.answered = true;
  if (pkt->Variables.empty() || pkt->ErrorStatus != 0) return p;
  uint8_t t = pkt->Variables.front().Type;
  p.present = t != ber::kNoSuchObject && t != ber::kNoSuchInstance && t != ber::kEndOfMibView;
  return p;
}

Result<std::string> probeISISMIB(const Context& ctx, SNMPClient& c, const lg::Logger& log) {
  auto* session = dynamic_cast<snmp::client::Session*>(&c);
  // The destructor gives the session its own timeout and retries back on every return path; for
  // other clients s is null and nothing is touched.
  struct Restore {
    snmp::client::Session* s;
    std::chrono::milliseconds timeout{0};
    int retries = 0;
    ~Restore() {
      if (s) s->SetTimeout(timeout), s->SetRetries(retries);
    }
  } restore{session};
  if (session) {
    restore.timeout = session->Timeout(), restore.retries = session->Retries();
    session->SetTimeout(std::chrono::seconds(3));
    session->SetRetries(1);
  }
  auto std_probe = probeOnePrefix(ctx, c, stdISISOIDs().SysAdminState);
  if (std_probe.present) {
    log.Debug("ISIS-MIB probe succeeded", {lg::String("prefix", "standard")});
    return std::string(kStdISISBase);
  }
  auto cisco_probe = probeOnePrefix(ctx, c, ciscoISISOIDs().SysAdminState);
  if (cisco_probe.present) {
    log.Debug("ISIS-MIB probe succeeded (Cisco IETF)", {lg::String("prefix", "cisco")});
    return std::string(kCiscoISISBase);
  }
  if (std_probe.answered || cisco_probe.answered) return Fail(Code::kNotFound, std::string(kISISMIBUnsupportedText));
  const auto& cause = std_probe.err ? std_probe.err : cisco_probe.err;
  // An agent that refused the credentials (a wrong key, an unknown user) did answer:
  // the fault is the cause, not a missing response.
  if (cause && cause->code() == Code::kUnauthenticated) return FailWrap(*cause, "ISIS-MIB probe");
  return Fail(Code::kUnavailable,
              fmt::format("{}: {}", kISISProbeNoResponseText, cause ? cause->message() : std::string("no answer")));
}

}  // namespace lantix::isissnmp
