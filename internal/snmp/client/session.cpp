/*
 * Runs SNMP v2c and v3 sessions on net-snmp's single-session API. The public calls parse their
 * OIDs on the caller's thread, then post a closure to IoLoop; the closure holds a shared pointer
 * to the session state, so that state outlives a destroyed Session. Send turns the closure's
 * request into a PDU and a Pending entry, and OnResponse later removes that entry and runs its
 * Completion. Blocking calls wait on a Waiter for this, so they must not run on the loop thread,
 * where the answers arrive. Connect has to succeed first, or Send answers that the session is not
 * connected.
 */
#include <fmt/format.h>

#include <atomic>
#include <charconv>
#include <condition_variable>
#include <unordered_map>
#include <unordered_set>

#include "internal/snmp/client/client.h"
#include "internal/snmp/client/io_loop.h"
#include "internal/snmp/client/netsnmp.h"

namespace lantix::snmp::client {

std::string_view AuthProtocolName(AuthProtocol p) {
  switch (p) {
    case AuthProtocol::kMD5: return "MD5";
    case AuthProtocol::kSHA: return "SHA";
    case AuthProtocol::kSHA224: return "SHA224";
    case AuthProtocol::kSHA256: return "SHA256";
    case AuthProtocol::kSHA384: return "SHA384";
    case AuthProtocol::kSHA512: return "SHA512";
  }
  // Reached only by a value outside the enumerators above. With no default case, a compiler can
  // warn when a new enumerator is missing from the switch.
  return "?";
}

std::string_view PrivProtocolName(PrivProtocol p) {
  switch (p) {
    case PrivProtocol::kDES: return "DES";
    case PrivProtocol::kAES: return "AES";
    case PrivProtocol::kAES192: return "AES192";
    case PrivProtocol::kAES256: return "AES256";
    case PrivProtocol::kAES192C: return "AES192C";
    case PrivProtocol::kAES256C: return "AES256C";
  }
  return "?";
}

// Takes decimal numbers separated by dots, with or without one leading dot: ".1.3.6" and "1.3.6"
// both give {1, 3, 6}. Empty text, a lone dot, a trailing dot, two dots in a row, a sign and a
// number above 4294967295 are refused, so success means at least one number.
Result<std::vector<uint32_t>> ParseOID(const std::string& text) {
  std::vector<uint32_t> out;
  size_t i = 0;
  if (i < text.size() && text[i] == '.') ++i;
  if (i == text.size()) return Fail(Code::kInvalid, fmt::format("invalid OID {:?}", text));
  while (i <= text.size()) {
    uint32_t v = 0;
    auto [p, ec] = std::from_chars(text.data() + i, text.data() + text.size(), v);
    if (ec != std::errc() || p == text.data() + i) {
      return Fail(Code::kInvalid, fmt::format("invalid OID {:?}", text));
    }
    out.push_back(v);
    i = p - text.data();
    if (i == text.size()) break;
    if (text[i] != '.') return Fail(Code::kInvalid, fmt::format("invalid OID {:?}", text));
    ++i;
    if (i == text.size()) return Fail(Code::kInvalid, fmt::format("invalid OID {:?}", text));
  }
  // Send copies these numbers into an array of MAX_OID_LEN entries without checking the length
  // again, so this limit is what keeps that copy in bounds.
  if (out.size() > MAX_OID_LEN) return Fail(Code::kInvalid, fmt::format("OID too long: {}", text));
  return out;
}

namespace {

// Writes a leading dot before every number, so {1, 3, 6} becomes ".1.3.6" and a length of zero
// gives an empty string. ReportError and UnderRoot compare text in exactly this form.
std::string OIDText(const oid* name, size_t len) {
  std::string s;
  s.reserve(len * 4);
  char buf[16];
  for (size_t i = 0; i < len; ++i) {
    buf[0] = '.';
    // A dot and the ten digits of 4294967295 take 11 of the 16 bytes, so the conversion cannot run
    // out of room. No terminator is written; append takes the end pointer instead.
    auto [p, ec] = std::to_chars(buf + 1, buf + sizeof buf, static_cast<uint32_t>(name[i]));
    s.append(buf, p);
  }
  return s;
}

// Copies name and value out of the library's list, so the result stays usable after net-snmp frees
// the PDU.
Varbind Decode(const netsnmp_variable_list* v) {
  Varbind out;
  out.Name = OIDText(v->name, v->name_length);
  out.Type = v->type;
  switch (v->type) {
    case ASN_INTEGER:
      out.Val = static_cast<int64_t>(*v->val.integer);
      break;
    case ASN_COUNTER:
    case ASN_GAUGE:
    case ASN_TIMETICKS:
    case ASN_UINTEGER:
      // The library keeps these 32-bit unsigned values in a signed long. Going through uint32_t
      // first drops a sign extension, so a stored -1 reads as 4294967295 and not as a huge 64-bit
      // number.
      out.Val = static_cast<uint64_t>(static_cast<uint32_t>(*v->val.integer));
      break;
    case ASN_COUNTER64:
      // Joins two 32-bit halves: high 1 and low 5 give 4294967301. The low half is cut to 32 bits
      // first, or stray upper bits would be mixed into the high half.
      out.Val = (static_cast<uint64_t>(v->val.counter64->high) << 32) |
                static_cast<uint64_t>(static_cast<uint32_t>(v->val.counter64->low));
      break;
    case ASN_OCTET_STR:
    case ASN_OPAQUE:
    case ASN_IPADDRESS:
      // Built from pointer and length, because octet strings may hold zero bytes and need no
      // terminator.
      out.Val = std::string(reinterpret_cast<const char*>(v->val.string), v->val_len);
      break;
    case ASN_OBJECT_ID:
      // val_len counts bytes, not numbers: with an 8-byte oid type, 80 bytes are 10 numbers.
      out.Val = ObjectIdentifier{OIDText(v->val.objid, v->val_len / sizeof(oid))};
      break;
    default:
      break;  // NULL, the exceptions and anything unknown carry no value
  }
  return out;
}

// The length is taken here, next to the array, because OID_LENGTH works from the array's size and
// would be wrong on the returned pointer. For a value outside the enum the result is null and *len
// keeps its old value.
const oid* AuthOID(AuthProtocol p, size_t* len) {
  switch (p) {
    case AuthProtocol::kMD5: *len = OID_LENGTH(usmHMACMD5AuthProtocol); return usmHMACMD5AuthProtocol;
    case AuthProtocol::kSHA: *len = OID_LENGTH(usmHMACSHA1AuthProtocol); return usmHMACSHA1AuthProtocol;
    case AuthProtocol::kSHA224:
      *len = OID_LENGTH(usmHMAC128SHA224AuthProtocol);
      return usmHMAC128SHA224AuthProtocol;
    case AuthProtocol::kSHA256:
      *len = OID_LENGTH(usmHMAC192SHA256AuthProtocol);
      return usmHMAC192SHA256AuthProtocol;
    case AuthProtocol::kSHA384:
      *len = OID_LENGTH(usmHMAC256SHA384AuthProtocol);
      return usmHMAC256SHA384AuthProtocol;
    case AuthProtocol::kSHA512:
      *len = OID_LENGTH(usmHMAC384SHA512AuthProtocol);
      return usmHMAC384SHA512AuthProtocol;
  }
  return nullptr;
}

// Same contract as AuthOID. The C variants of AES192 and AES256 map to separate Cisco identifiers,
// so they are not interchangeable with the plain ones.
const oid* PrivOID(PrivProtocol p, size_t* len) {
  switch (p) {
    case PrivProtocol::kDES: *len = OID_LENGTH(usmDESPrivProtocol); return usmDESPrivProtocol;
    case PrivProtocol::kAES: *len = OID_LENGTH(usmAESPrivProtocol); return usmAESPrivProtocol;
    case PrivProtocol::kAES192: *len = OID_LENGTH(usmAES192PrivProtocol); return usmAES192PrivProtocol;
    case PrivProtocol::kAES256: *len = OID_LENGTH(usmAES256PrivProtocol); return usmAES256PrivProtocol;
    case PrivProtocol::kAES192C:
      *len = OID_LENGTH(usmAES192CiscoPrivProtocol);
      return usmAES192CiscoPrivProtocol;
    case PrivProtocol::kAES256C:
      *len = OID_LENGTH(usmAES256CiscoPrivProtocol);
      return usmAES256CiscoPrivProtocol;
  }
  return nullptr;
}

// For a failure where no session handle exists yet, such as a failed open; SessError does the same
// for an open handle. The library allocates the text, so both copy it and then free it.
std::string LibError(netsnmp_session* s) {
  int liberr = 0, syserr = 0;
  char* text = nullptr;
  snmp_error(s, &liberr, &syserr, &text);
  std::string out = text ? text : "unknown error";
  free(text);
  return out;
}

std::string SessError(void* sessp) {
  int liberr = 0, syserr = 0;
  char* text = nullptr;
  snmp_sess_error(sessp, &liberr, &syserr, &text);
  std::string out = text ? text : "unknown error";
  free(text);
  return out;
}

// The cause of a USM failure, from the library's error number (a report of the agent
// that the library read, or its own check of the agent's answer).
Error SecurityError(int liberr) {
  // The library reports one fault under two families of numbers, its general API errors and its
  // USM errors, hence the paired cases. Every branch returns kUnauthenticated, and ProbePrivacy
  // relies on that code to tell a security fault from silence.
  switch (liberr) {
    case SNMPERR_AUTHENTICATION_FAILURE:
    case SNMPERR_USM_AUTHENTICATIONFAILURE:
      return Error(Code::kUnauthenticated, std::string(kV3AuthenticationFailure));
    case SNMPERR_UNKNOWN_USER_NAME:
    case SNMPERR_USM_UNKNOWNSECURITYNAME:
      return Error(Code::kUnauthenticated, std::string(kV3UnknownUserName));
    case SNMPERR_DECRYPTION_ERR:
    case SNMPERR_USM_DECRYPTIONERROR:
      return Error(Code::kUnauthenticated, std::string(kV3DecryptionError));
    case SNMPERR_UNSUPPORTED_SEC_LEVEL:
    case SNMPERR_USM_UNSUPPORTEDSECURITYLEVEL:
      return Error(Code::kUnauthenticated, "SNMPv3 security level not supported for the user");
    case SNMPERR_NOT_IN_TIME_WINDOW:
    case SNMPERR_USM_NOTINTIMEWINDOW:
      return Error(Code::kUnauthenticated, "SNMPv3 message not in the agent's time window");
    case SNMPERR_UNKNOWN_ENG_ID:
    case SNMPERR_USM_UNKNOWNENGINEID:
      return Error(Code::kUnauthenticated, "SNMPv3 unknown engine ID");
    default: {
      const char* text = liberr != 0 ? snmp_api_errstring(liberr) : nullptr;
      if (!text || !*text) return Error(Code::kUnauthenticated, "SNMPv3 security error in the response");
      return Error(Code::kUnauthenticated, fmt::format("SNMPv3 security error in the response ({})", text));
    }
  }
}

// The cause a USM report names (usmStats... of RFC 3414), or none for another report.
std::optional<Error> ReportError(const std::string& oid) {
  // The names must match exactly, including the leading dot and the final .0 instance, in the form
  // OIDText writes. Each maps to a library error number, so a report and the library's own check
  // end in the same message.
  static const std::pair<const char*, int> kReports[] = {
      {".1.3.6.1.6.3.15.1.1.1.0", SNMPERR_UNSUPPORTED_SEC_LEVEL}, {".1.3.6.1.6.3.15.1.1.2.0", SNMPERR_NOT_IN_TIME_WINDOW},
      {".1.3.6.1.6.3.15.1.1.3.0", SNMPERR_UNKNOWN_USER_NAME},     {".1.3.6.1.6.3.15.1.1.4.0", SNMPERR_UNKNOWN_ENG_ID},
      {".1.3.6.1.6.3.15.1.1.5.0", SNMPERR_AUTHENTICATION_FAILURE}, {".1.3.6.1.6.3.15.1.1.6.0", SNMPERR_DECRYPTION_ERR},
  };
  for (const auto& [o, err] : kReports)
    if (oid == o) return SecurityError(err);
  return std::nullopt;
}

// A security error of the library: it hands over the agent's report (usmStatsWrongDigests
// for a wrong key, usmStatsUnknownUserNames ...) that answered the request, whose
// counter names the cause; without one, its error number.
Error SecurityFault(netsnmp_session* sp, netsnmp_pdu* pdu) {
  // Only the first variable is looked at. If it is not one of the known USM counters, the
  // session's last error number decides.
  if (pdu && pdu->variables)
    if (auto e = ReportError(OIDText(pdu->variables->name, pdu->variables->name_length))) return *e;
  return SecurityError(sp ? sp->s_snmp_errno : 0);
}

// One request's answer, filled on the loop thread and awaited by the caller.
struct Waiter {
  std::mutex mu;
  // The _any variant is needed because its waits accept a stop token, which lets a cancelled
  // context wake the caller.
  std::condition_variable_any cv;
  bool done = false;
  Result<Packet> result = Packet{};

  // The first result wins and later ones are dropped. The lock is released before notifying, so a
  // woken waiter does not block on it at once.
  void Complete(Result<Packet> r) {
    {
      std::lock_guard lock(mu);
      if (done) return;
      result = std::move(r);
      done = true;
    }
    cv.notify_all();
  }

  // Blocks until a result arrives, the deadline passes or the context is stopped. A result that is
  // already there wins over a context that has just ended. Giving up ends the wait only: the
  // request stays in flight and its answer goes into a Waiter nobody reads.
  Result<Packet> Wait(const Context& ctx) {
    std::unique_lock lock(mu);
    std::stop_token st = ctx.StopToken();
    auto pred = [&] { return done; };
    if (auto dl = ctx.Deadline()) {
      cv.wait_until(lock, st, *dl, pred);
    } else {
      cv.wait(lock, st, pred);
    }
    // Moves the result out, so a Waiter can be waited on only once.
    if (done) return std::move(result);
    Status err = ctx.Err();
    if (!err) return std::unexpected(err.error());
    return Fail(Code::kCanceled, "context canceled");
  }
};

// The closure shares ownership of the Waiter, so an answer that comes after the caller has given
// up still finds a live object.
Completion Completes(const std::shared_ptr<Waiter>& w) {
  return [w](Result<Packet> r) { w->Complete(std::move(r)); };
}

}  // namespace

// Callback data of every request in flight (loop thread only). The library may report a
// request more than once (a security error, then its time-out), so the callback checks
// its data here before it touches it.
std::unordered_set<const void*>& LiveRequests() {
  // Never deleted, so the set is still there for a callback that runs while static objects are
  // being destroyed.
  static auto* live = new std::unordered_set<const void*>();
  return *live;
}

// State shared between a Session and the closures it posts. The timeout and retry count are atomic
// because the setters write them on the caller's thread while the loop thread reads them.
struct Session::Impl : LoopSession {
  Settings settings;
  std::atomic<int64_t> timeout_us;
  std::atomic<int> retries;
  // Loop thread only.
  void* sessp = nullptr;
  // Requests in flight. The library's per-request callback data points at the entry; the
  // request id is not used as a key because a resent v3 request gets a new one.
  struct Pending {
    Impl* impl;
    Completion done;
    // The privacy check below, which reports on the request it stands in for.
    bool privacy_probe = false;
  };
  // Loop thread: an answer came in on this session (the keys worked at least once).
  bool answered = false;
  bool privacy_probed = false;
  // Keyed by the entry's own address, which is also the callback data. The unique_ptr keeps that
  // address fixed when the map rehashes or is moved as a whole in CloseNow.
  std::unordered_map<Pending*, std::unique_ptr<Pending>> pending;

  explicit Impl(Settings s)
      : settings(std::move(s)),
        timeout_us(std::chrono::duration_cast<std::chrono::microseconds>(settings.Timeout).count()),
        retries(settings.Retries) {}

  void* SessionHandle() override { return sessp; }
  bool Active() const override { return !pending.empty(); }

  // Called by net-snmp for each event of a request. It takes the entry out of both tables, then
  // turns the event into exactly one Completion call. Returning 1 tells the library that the
  // request is done with.
  static int OnResponse(int op, netsnmp_session* sp, int, netsnmp_pdu* pdu, void* magic) {
    // A resend and a connect are notices only; the request stays in flight.
    if (op == NETSNMP_CALLBACK_OP_RESEND || op == NETSNMP_CALLBACK_OP_CONNECT) return 1;
    // Must come before magic is dereferenced: after an earlier event or a close, it may point at a
    // freed entry. The set compares only the pointer value.
    if (!LiveRequests().contains(magic)) return 1;
    auto* entry = static_cast<Pending*>(magic);
    Impl* self = entry->impl;
    auto it = self->pending.find(entry);
    if (it == self->pending.end()) return 1;
    // Everything still needed is taken out of the entry before it is erased, since erasing frees
    // it. The Completion runs only after that, so it meets consistent tables even if it starts
    // another request.
    Completion w = std::move(it->second->done);
    const bool probe = it->second->privacy_probe;
    LiveRequests().erase(magic);
    self->pending.erase(it);
    // Branches off before the switch, so a probe that times out cannot start another probe.
    if (probe) return self->OnPrivacyProbe(op, sp, pdu, std::move(w));
    switch (op) {
      case NETSNMP_CALLBACK_OP_RECEIVED_MESSAGE:
        break;
      case NETSNMP_CALLBACK_OP_TIMED_OUT: {
        Error timeout(Code::kDeadlineExceeded,
                      fmt::format("request timeout (after {} retries)", self->retries.load()));
        // On true, w has been moved away and the probe will answer the caller later, so it must
        // not be used here. On false, w is untouched and gets the time-out now.
        if (self->ProbePrivacy(timeout, w)) return 1;
        w(std::unexpected(std::move(timeout)));
        return 1;
      }
      case NETSNMP_CALLBACK_OP_SEC_ERROR:
        w(std::unexpected(SecurityFault(sp, pdu)));
        return 1;
      default:
        w(Fail(Code::kUnavailable, fmt::format("SNMP request failed (callback operation {})", op)));
        return 1;
    }
    if (pdu == nullptr) {
      w(Fail(Code::kInternal, "SNMP response without a PDU"));
      return 1;
    }
    if (pdu->command == SNMP_MSG_REPORT) {
      std::string which = pdu->variables ? OIDText(pdu->variables->name, pdu->variables->name_length)
                                         : std::string("?");
      if (auto e = ReportError(which)) {
        w(std::unexpected(std::move(*e)));
        return 1;
      }
      w(Fail(Code::kUnavailable, fmt::format("agent sent a report ({})", which)));
      return 1;
    }
    // Set only for a real response, not for a report, since a report can arrive although the keys
    // are wrong.
    self->answered = true;
    Packet p;
    // A response with a non-zero error status is still a successful Result; Get and BulkWalk check
    // the status themselves.
    p.ErrorStatus = static_cast<int>(pdu->errstat);
    p.ErrorIndex = static_cast<int>(pdu->errindex);
    for (netsnmp_variable_list* v = pdu->variables; v; v = v->next_variable) p.Variables.push_back(Decode(v));
    w(std::move(p));
    return 1;
  }

  // Loop thread. An agent that cannot decrypt a request (a wrong privacy key or
  // protocol) reads garbage, counts a parse error and sends nothing: to the client that
  // is a time-out, though the agent answered the engine discovery of Connect. When the
  // first request of an authPriv session times out, one GET of sysUpTime.0 at authNoPriv
  // tells the causes apart: an authenticated answer means the user name and the
  // authentication key are right, so the privacy settings are wrong; a report names its
  // own cause; no answer leaves the time-out. Later time-outs are taken as they come.
  bool ProbePrivacy(const Error& timeout, Completion& w) {
    // Once an answer has come in, the keys are known to work and a time-out is just a time-out.
    // Sessions without privacy have nothing to probe.
    if (answered || privacy_probed || settings.SNMPVersion != Version::kV3 || settings.Flags != MsgFlags::kAuthPriv)
      return false;
    // Set before Send, so nothing that happens during the probe can start a second one.
    privacy_probed = true;
    auto original = std::move(w);
    // The caller's Completion travels inside the probe's. Suppose the first GET of an authPriv
    // session times out: a probe that succeeds gives the caller kV3DecryptionError, one that ends
    // in kUnauthenticated passes its own error on, and any other failure, a failed send included,
    // gives back the original time-out.
    Send(SNMP_MSG_GET, {{1, 3, 6, 1, 2, 1, 1, 3, 0}}, 0, 0,
         [original, timeout](Result<Packet> r) {
           if (r) return original(Fail(Code::kUnauthenticated, std::string(kV3DecryptionError)));
           if (r.error().code() == Code::kUnauthenticated) return original(std::unexpected(r.error()));
           original(std::unexpected(timeout));
         },
         SNMP_SEC_LEVEL_AUTHNOPRIV, true);
    return true;
  }
  // Reduces the probe's outcome to what the closure in ProbePrivacy tells apart: a packet, an
  // unauthenticated error, or some other error that stands for no proof.
  int OnPrivacyProbe(int op, netsnmp_session* sp, netsnmp_pdu* pdu, Completion w) {
    if (op == NETSNMP_CALLBACK_OP_SEC_ERROR) {
      w(std::unexpected(SecurityFault(sp, pdu)));
    } else if (op != NETSNMP_CALLBACK_OP_RECEIVED_MESSAGE || pdu == nullptr) {
      w(Fail(Code::kDeadlineExceeded, "no answer at authNoPriv"));
    } else if (pdu->command == SNMP_MSG_REPORT) {
      std::string which = pdu->variables ? OIDText(pdu->variables->name, pdu->variables->name_length)
                                         : std::string("?");
      auto e = ReportError(which);
      // A report that names no authentication fault does not prove the key either.
      if (e && e->message() == kV3AuthenticationFailure) w(std::unexpected(std::move(*e)));
      else w(Fail(Code::kDeadlineExceeded, "no authenticated answer at authNoPriv"));
    } else {
      // Only success counts here, not the content, so the uptime is not decoded and an error
      // status in the response makes no difference.
      w(Packet{});
    }
    return 1;
  }

  // Loop thread.
  Status Open() {
    // A second Connect on an open session succeeds without a new exchange.
    if (sessp) return Ok();
    const Settings& st = settings;
    netsnmp_session s;
    snmp_sess_init(&s);
    // An IPv6 address contains colons itself, so it needs brackets to keep the port apart.
    std::string peer = st.Transport == "udp6" ? fmt::format("udp6:[{}]:{}", st.Target, st.Port)
                                              : fmt::format("udp:{}:{}", st.Target, st.Port);
    s.peername = peer.data();
    s.timeout = timeout_us.load();
    s.retries = retries.load();
    // The session struct holds bare pointers into peer, community, user and context_name. These
    // locals must stay alive and unchanged until snmp_sess_open, which makes its own copies.
    std::string community = st.Community;
    std::string user, context_name = st.ContextName;
    if (st.SNMPVersion == Version::kV2c) {
      s.version = SNMP_VERSION_2c;
      s.community = reinterpret_cast<u_char*>(community.data());
      s.community_len = community.size();
    } else {
      s.version = SNMP_VERSION_3;
      if (!st.UserSecurityModel || !st.Usm) {
        return Fail(Code::kInvalid, "SNMPv3 session without user security parameters");
      }
      const UsmSecurityParameters& u = *st.Usm;
      user = u.UserName;
      s.securityModel = SNMP_SEC_MODEL_USM;
      s.securityName = user.data();
      s.securityNameLen = user.size();
      if (!context_name.empty()) {
        s.contextName = context_name.data();
        s.contextNameLen = context_name.size();
      }
      switch (st.Flags) {
        case MsgFlags::kNoAuthNoPriv: s.securityLevel = SNMP_SEC_LEVEL_NOAUTH; break;
        case MsgFlags::kAuthNoPriv: s.securityLevel = SNMP_SEC_LEVEL_AUTHNOPRIV; break;
        case MsgFlags::kAuthPriv: s.securityLevel = SNMP_SEC_LEVEL_AUTHPRIV; break;
      }
      if (st.Flags != MsgFlags::kNoAuthNoPriv) {
        size_t alen = 0;
        const oid* a = AuthOID(u.AuthenticationProtocol, &alen);
        s.securityAuthProto = const_cast<oid*>(a);
        s.securityAuthProtoLen = alen;
        // In and out value: generate_Ku reads it as the size of the key buffer and overwrites it
        // with the length of the derived key. It must therefore be set before each call.
        s.securityAuthKeyLen = USM_AUTH_KU_LEN;
        if (generate_Ku(a, alen, reinterpret_cast<const u_char*>(u.AuthenticationPassphrase.data()),
                        u.AuthenticationPassphrase.size(), s.securityAuthKey,
                        &s.securityAuthKeyLen) != SNMPERR_SUCCESS) {
          return Fail(Code::kInvalid, "derive the authentication key (a passphrase needs 8 characters or more)");
        }
        if (st.Flags == MsgFlags::kAuthPriv) {
          size_t plen = 0;
          const oid* p = PrivOID(u.PrivacyProtocol, &plen);
          s.securityPrivProto = const_cast<oid*>(p);
          s.securityPrivProtoLen = plen;
          s.securityPrivKeyLen = USM_PRIV_KU_LEN;
          // The privacy key is also derived with the authentication protocol's hash, as USM
          // prescribes, so passing a and alen here is intended. Both keys are still independent of
          // the agent; the library localizes them once it knows the engine ID.
          if (generate_Ku(a, alen, reinterpret_cast<const u_char*>(u.PrivacyPassphrase.data()),
                          u.PrivacyPassphrase.size(), s.securityPrivKey,
                          &s.securityPrivKeyLen) != SNMPERR_SUCCESS) {
            return Fail(Code::kInvalid, "derive the privacy key (a passphrase needs 8 characters or more)");
          }
        }
      }
    }
    // For SNMPv3 this learns the agent's engine identity with a blocking exchange.
    void* h = snmp_sess_open(&s);
    if (!h) return Fail(Code::kUnavailable, fmt::format("open SNMP session to {}: {}", peer, LibError(&s)));
    // The handle is stored before the loop learns of the session, because the loop obtains it
    // through SessionHandle.
    sessp = h;
    IoLoop::Instance().Add(this);
    return Ok();
  }

  // Loop thread.
  void CloseNow() {
    // Makes a repeated close harmless: an explicit Close followed by the destructor gets here
    // twice.
    if (!sessp) return;
    IoLoop::Instance().Remove(this);
    void* h = sessp;
    sessp = nullptr;
    // The entries move to a local map and stay allocated until the function ends, so pointers the
    // library still holds do not dangle during the close. Their keys leave LiveRequests first,
    // which makes OnResponse ignore any callback the close may trigger.
    auto waiting = std::move(pending);
    pending.clear();
    for (auto& [key, entry] : waiting) LiveRequests().erase(key);
    snmp_sess_close(h);
    // Runs last, when the session is already marked closed: a Completion that reaches Send again
    // gets the not connected error instead of using a dead handle.
    for (auto& [key, entry] : waiting) entry->done(Fail(Code::kUnavailable, "SNMP session closed"));
  }

  // Loop thread: builds and sends one request.
  void Send(int command, const std::vector<std::vector<uint32_t>>& oids, long non_repeaters,
            long max_repetitions, Completion w, int security_level = 0, bool privacy_probe = false) {
    if (!sessp) {
      w(Fail(Code::kUnavailable, "SNMP session not connected"));
      return;
    }
    // The library's session has its own timeout and retry count, so the current values are copied
    // in before each request. This is how SetTimeout and SetRetries take effect on an open
    // session.
    netsnmp_session* ss = snmp_sess_session(sessp);
    ss->timeout = timeout_us.load();
    ss->retries = retries.load();
    netsnmp_pdu* pdu = snmp_pdu_create(command);
    if (command == SNMP_MSG_GETBULK) {
      // Set only for GETBULK, because net-snmp keeps these two numbers in the same PDU fields as
      // the error status and error index.
      pdu->non_repeaters = non_repeaters;
      pdu->max_repetitions = max_repetitions;
    }
    // Zero leaves the choice to the session's own level. The privacy probe passes a lower level
    // for its single request.
    if (security_level != 0) pdu->securityLevel = security_level;
    oid buf[MAX_OID_LEN];
    for (const auto& o : oids) {
      // Copied one by one because the library's oid type can be wider than uint32_t. The size fits
      // since ParseOID refuses longer names.
      for (size_t i = 0; i < o.size(); ++i) buf[i] = o[i];
      snmp_add_null_var(pdu, buf, o.size());
    }
    auto entry = std::make_unique<Pending>(Pending{this, std::move(w), privacy_probe});
    Pending* key = entry.get();
    pending.emplace(key, std::move(entry));
    // Both tables must know the entry before the send, as the library can run the callback from
    // inside it.
    LiveRequests().insert(key);
    int reqid = snmp_sess_async_send(sessp, pdu, &Impl::OnResponse, key);
    if (reqid == 0) {
      std::string err = SessError(sessp);
      auto it = pending.find(key);
      // A failed send may already have run the callback (which answered the request
      // and owns the PDU); answer it only once.
      if (it == pending.end()) return;
      snmp_free_pdu(pdu);
      LiveRequests().erase(key);
      Completion failed = std::move(it->second->done);
      pending.erase(it);
      failed(Fail(Code::kUnavailable, fmt::format("send SNMP request: {}", err)));
    }
  }
};

// Only builds the object; the agent is first contacted by Connect.
std::unique_ptr<Session> Session::New(Settings settings) {
  return std::unique_ptr<Session>(new Session(std::move(settings)));
}

// settings is copied into settings_ and then moved into Impl. Members are initialized in the order
// of their declaration, so settings_ must stay declared ahead of impl_, or it would copy a
// moved-from object.
Session::Session(Settings settings)
    : settings_(settings), impl_(std::make_shared<Impl>(std::move(settings))) {}

Session::~Session() { Close(); }

// Opens the session on the loop thread and waits for the outcome; the empty Packet only signals
// success. If the context ends first, the posted open is not taken back.
Status Session::Connect(const Context& ctx) {
  auto w = std::make_shared<Waiter>();
  IoLoop::Instance().Post([impl = impl_, w] {
    Status st = impl->Open();
    if (st) {
      w->Complete(Packet{});
    } else {
      w->Complete(std::unexpected(st.error()));
    }
  });
  Result<Packet> r = w->Wait(ctx);
  if (!r) return std::unexpected(r.error());
  return Ok();
}

// Only posts the close and returns, so requests in flight get their closed error later, on the
// loop thread. The closure's shared pointer keeps Impl alive until then, even when the destructor
// made the call.
void Session::Close() {
  if (!impl_) return;
  IoLoop::Instance().Post([impl = impl_] { impl->CloseNow(); });
}

namespace {

// All or nothing: the first bad OID fails the whole call, before anything is sent.
Result<std::vector<std::vector<uint32_t>>> ParseAll(const std::vector<std::string>& oids) {
  std::vector<std::vector<uint32_t>> out;
  out.reserve(oids.size());
  for (const auto& o : oids) {
    auto p = ParseOID(o);
    if (!p) return std::unexpected(p.error());
    out.push_back(std::move(*p));
  }
  return out;
}

}  // namespace

// Splits the list into requests of at most MaxOids names and sends them one after another, each
// waiting for the one before. With 130 OIDs and a limit of 60, they carry 60, 60 and 10. A failure
// or an agent error in a later part discards the earlier results.
Result<Packet> Session::Get(const Context& ctx, const std::vector<std::string>& oids) {
  auto parsed = ParseAll(oids);
  if (!parsed) return std::unexpected(parsed.error());
  if (parsed->empty()) return Fail(Code::kInvalid, "GET without OIDs");
  // Without a limit everything goes in one request. The list is not empty here, so the chunk is at
  // least 1 and the loop advances.
  size_t chunk = settings_.MaxOids > 0 ? static_cast<size_t>(settings_.MaxOids) : parsed->size();
  Packet merged;
  for (size_t off = 0; off < parsed->size(); off += chunk) {
    std::vector<std::vector<uint32_t>> part(parsed->begin() + off,
                                            parsed->begin() + std::min(parsed->size(), off + chunk));
    auto w = std::make_shared<Waiter>();
    IoLoop::Instance().Post([impl = impl_, part = std::move(part), w] {
      impl->Send(SNMP_MSG_GET, part, 0, 0, Completes(w));
    });
    auto r = w->Wait(ctx);
    if (!r) return r;
    if (r->ErrorStatus != 0) {
      // The agent counts from 1 within its own request, so the offset makes the index fit the
      // caller's list: index 3 in the part starting at 60 becomes 63. Zero points at no variable
      // and stays zero.
      r->ErrorIndex += r->ErrorIndex > 0 ? static_cast<int>(off) : 0;
      return r;
    }
    if (off == 0) {
      merged = std::move(*r);
    } else {
      // Appended in request order, so the merged variables keep the order of the parts.
      for (auto& v : r->Variables) merged.Variables.push_back(std::move(v));
    }
  }
  return merged;
}

// Sends all OIDs in one request; MaxOids is not applied here.
Result<Packet> Session::GetBulk(const Context& ctx, const std::vector<std::string>& oids,
                                uint8_t non_repeaters, uint32_t max_repetitions) {
  auto parsed = ParseAll(oids);
  if (!parsed) return std::unexpected(parsed.error());
  if (parsed->empty()) return Fail(Code::kInvalid, "GETBULK without OIDs");
  auto w = std::make_shared<Waiter>();
  IoLoop::Instance().Post([impl = impl_, p = std::move(*parsed), w, non_repeaters, max_repetitions] {
    impl->Send(SNMP_MSG_GETBULK, p, non_repeaters, static_cast<long>(max_repetitions), Completes(w));
  });
  return w->Wait(ctx);
}

// On invalid input, done runs at once on the caller's thread; otherwise it runs on the loop thread
// and must not block there.
void Session::GetAsync(const std::vector<std::string>& oids, Completion done) {
  auto parsed = ParseAll(oids);
  if (!parsed) return done(std::unexpected(parsed.error()));
  if (parsed->empty()) return done(Fail(Code::kInvalid, "GET without OIDs"));
  // Refused rather than split as in Get, because one Completion takes one Packet from one request.
  if (settings_.MaxOids > 0 && parsed->size() > static_cast<size_t>(settings_.MaxOids)) {
    return done(Fail(Code::kInvalid, fmt::format("asynchronous GET of {} OIDs (at most {})", parsed->size(),
                                                 settings_.MaxOids)));
  }
  IoLoop::Instance().Post([impl = impl_, p = std::move(*parsed), done = std::move(done)]() mutable {
    impl->Send(SNMP_MSG_GET, p, 0, 0, std::move(done));
  });
}

// Same threading as GetAsync: done runs on the caller's thread for bad input and on the loop
// thread otherwise. MaxOids is not checked.
void Session::GetBulkAsync(const std::vector<std::string>& oids, uint8_t non_repeaters, uint32_t max_repetitions,
                           Completion done) {
  auto parsed = ParseAll(oids);
  if (!parsed) return done(std::unexpected(parsed.error()));
  if (parsed->empty()) return done(Fail(Code::kInvalid, "GETBULK without OIDs"));
  IoLoop::Instance().Post([impl = impl_, p = std::move(*parsed), done = std::move(done), non_repeaters,
                           max_repetitions]() mutable {
    impl->Send(SNMP_MSG_GETBULK, p, non_repeaters, static_cast<long>(max_repetitions), std::move(done));
  });
}

namespace {

// The character after the prefix must be a dot, so ".1.3.6.10" is not under ".1.3.6.1". The root
// itself does not count as under it.
bool UnderRoot(const std::string& name, const std::string& root) {
  return name.size() > root.size() && name.compare(0, root.size(), root) == 0 && name[root.size()] == '.';
}

// Compares number by number, with a shorter name ahead of its extensions. Comparing the text would
// put 10 before 9 and break the order check in BulkWalk.
int CompareOID(const std::vector<uint32_t>& a, const std::vector<uint32_t>& b) {
  size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
  }
  return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

// These markers arrive per variable in a response whose error status is 0, so the status alone
// does not show that a value is absent.
bool IsException(uint8_t t) {
  return t == ber::kNoSuchObject || t == ber::kNoSuchInstance || t == ber::kEndOfMibView;
}

}  // namespace

// Repeats GETBULK from the last name received until a name leaves the subtree, an exception marker
// appears or a response is empty. fn runs on the caller's thread, in OID order, and its first
// error stops the walk and is returned. A subtree without data gives Ok without any call of fn.
Status Session::BulkWalk(const Context& ctx, const std::string& root_in, const WalkFunc& fn) {
  std::string root = root_in.empty() || root_in == "." ? ".1.3.6.1" : root_in;
  // The agent's names are written with a leading dot, and UnderRoot compares text, so the root
  // needs one too.
  if (root[0] != '.') root.insert(root.begin(), '.');
  auto root_oid = ParseOID(root);
  if (!root_oid) return std::unexpected(root_oid.error());
  std::string cursor = root;
  std::vector<uint32_t> cursor_oid = *root_oid;
  uint32_t reps = settings_.MaxRepetitions ? settings_.MaxRepetitions : 25;
  bool delivered_any = false;
  for (;;) {
    auto r = GetBulk(ctx, {cursor}, 0, reps);
    if (!r) return std::unexpected(r.error());
    if (r->ErrorStatus != 0) {
      return Fail(Code::kUnavailable, fmt::format("walk {}: agent error status {}", root, r->ErrorStatus));
    }
    bool end = r->Variables.empty();
    for (const Varbind& vb : r->Variables) {
      if (IsException(vb.Type) || !UnderRoot(vb.Name, root)) {
        end = true;
        break;
      }
      auto name_oid = ParseOID(vb.Name);
      // Names must grow strictly. Without this check, an agent that repeats a name or steps back
      // could keep the loop going forever.
      if (!name_oid || CompareOID(*name_oid, cursor_oid) <= 0) {
        return Fail(Code::kInternal, fmt::format("walk {}: OID not increasing ({} after {})", root, vb.Name, cursor));
      }
      if (auto st = fn(vb); !st) return st;
      delivered_any = true;
      // Moved forward only after fn accepted the variable, so the next request starts behind the
      // last one delivered.
      cursor = vb.Name;
      cursor_oid = std::move(*name_oid);
    }
    if (end) break;
  }
  if (!delivered_any) {
    // The root may be an instance itself (a scalar such as sysName.0).
    auto r = Get(ctx, {root});
    if (!r) return std::unexpected(r.error());
    if (r->ErrorStatus == 0 && r->Variables.size() == 1 && !IsException(r->Variables[0].Type) &&
        r->Variables[0].Type != ber::kNull) {
      if (auto st = fn(r->Variables[0]); !st) return st;
    }
  }
  return Ok();
}

// Rounds down to whole milliseconds: 1500 microseconds read back as 1.
std::chrono::milliseconds Session::Timeout() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::microseconds(impl_->timeout_us.load()));
}

// Applies to requests sent from now on; those in flight keep the value Send gave them.
void Session::SetTimeout(std::chrono::milliseconds timeout) {
  impl_->timeout_us.store(std::chrono::duration_cast<std::chrono::microseconds>(timeout).count());
}

int Session::Retries() const { return impl_->retries.load(); }
void Session::SetRetries(int retries) { impl_->retries.store(retries); }

}  // namespace lantix::snmp::client
