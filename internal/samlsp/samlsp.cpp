#include "internal/samlsp/samlsp.h"

// Lasso's headers wrap GLib's in extern "C"; GLib's own C++ parts must come first.
#include <glib-object.h>
#include <glib.h>
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <lasso/lasso.h>
#include <lasso/xml/misc_text_node.h>
#include <lasso/xml/saml-2.0/saml2_assertion.h>
#include <lasso/xml/saml-2.0/saml2_attribute.h>
#include <lasso/xml/saml-2.0/saml2_attribute_statement.h>
#include <lasso/xml/saml-2.0/saml2_attribute_value.h>
#include <lasso/xml/saml-2.0/saml2_audience_restriction.h>
#include <lasso/xml/saml-2.0/saml2_conditions.h>
#include <lasso/xml/saml-2.0/saml2_name_id.h>
#include <lasso/xml/saml-2.0/saml2_subject.h>
#include <lasso/xml/saml-2.0/saml2_subject_confirmation.h>
#include <lasso/xml/saml-2.0/saml2_subject_confirmation_data.h>
#include <lasso/xml/saml-2.0/samlp2_request_abstract.h>
#include <lasso/xml/saml-2.0/samlp2_response.h>
#include <lasso/xml/saml-2.0/samlp2_status.h>
#include <lasso/xml/saml-2.0/samlp2_status_code.h>
#include <openssl/rand.h>
#include <zlib.h>

#include <fmt/format.h>

#include <mutex>
#include <optional>
#include <pugixml.hpp>
#include <sstream>

#include "internal/base/base64.h"

namespace lantix::samlsp {

namespace {

constexpr auto kIssueInstantAge = std::chrono::seconds(90);
constexpr auto kClockSkew = std::chrono::seconds(180);
constexpr const char* kSuccess = "urn:oasis:names:tc:SAML:2.0:status:Success";

void DiscardLassoLog(const gchar*, GLogLevelFlags, const gchar*, gpointer) {}

// Lasso (with libxml2 and xmlsec) is set up once per process. Its own log lines,
// and GObject's complaints on some of its refusal paths, go nowhere: they are not in
// the process's log format, and every failure comes back as a return code that the
// caller reports.
Status InitLasso() {
  static std::once_flag once;
  static int rc = 0;
  std::call_once(once, [] {
    for (const char* domain : {"Lasso", "GLib-GObject"})
      g_log_set_handler(domain, static_cast<GLogLevelFlags>(G_LOG_LEVEL_MASK | G_LOG_FLAG_FATAL | G_LOG_FLAG_RECURSION),
                        DiscardLassoLog, nullptr);
    rc = lasso_init();
  });
  if (rc != 0) return Fail(Code::kInternal, fmt::format("lasso init: {}", lasso_strerror(rc)));
  return Ok();
}

std::string Str(const char* s) { return s ? std::string(s) : std::string(); }

std::string LassoError(int rc) { return fmt::format("{} ({})", Str(lasso_strerror(rc)), rc); }

std::string Hex(const unsigned char* p, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += fmt::format("{:02x}", p[i]);
  return out;
}

// An xs:dateTime as SAML writes it (UTC, optional fraction).
std::optional<Time> ParseInstant(const char* s) {
  if (!s || !*s) return std::nullopt;
  auto t = ParseRFC3339(s);
  if (!t) return std::nullopt;
  return *t;
}

std::string SecondsText(Time t) {
  return FormatRFC3339(std::chrono::time_point_cast<std::chrono::seconds>(t));
}

}  // namespace

Result<std::string> NewMessageID() {
  unsigned char b[20];
  if (RAND_bytes(b, sizeof b) != 1) return Fail(Code::kInternal, "no random bytes for a message ID");
  return "id-" + Hex(b, sizeof b);
}

Result<std::string> DeflateBase64(std::string_view xml) {
  z_stream z{};
  if (deflateInit2(&z, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    return Fail(Code::kInternal, "deflate: cannot start");
  std::vector<uint8_t> out(deflateBound(&z, static_cast<uLong>(xml.size())) + 16);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(xml.data()));
  z.avail_in = static_cast<uInt>(xml.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&z, Z_FINISH);
  size_t n = z.total_out;
  deflateEnd(&z);
  if (rc != Z_STREAM_END) return Fail(Code::kInternal, "deflate: incomplete");
  out.resize(n);
  return EncodeBase64(out);
}

std::string AuthnRequestXML(const std::string& id, Time issue_instant, const std::string& destination,
                            const std::string& acs_url, const std::string& issuer) {
  pugi::xml_document doc;
  auto r = doc.append_child("samlp:AuthnRequest");
  r.append_attribute("xmlns:samlp") = "urn:oasis:names:tc:SAML:2.0:protocol";
  r.append_attribute("xmlns:saml") = "urn:oasis:names:tc:SAML:2.0:assertion";
  r.append_attribute("ID") = id.c_str();
  r.append_attribute("Version") = "2.0";
  r.append_attribute("IssueInstant") = SecondsText(issue_instant).c_str();
  r.append_attribute("Destination") = destination.c_str();
  r.append_attribute("AssertionConsumerServiceURL") = acs_url.c_str();
  r.append_attribute("ProtocolBinding") = std::string(kPOSTBinding).c_str();
  auto is = r.append_child("saml:Issuer");
  is.append_attribute("Format") = "urn:oasis:names:tc:SAML:2.0:nameid-format:entity";
  is.text() = issuer.c_str();
  auto p = r.append_child("samlp:NameIDPolicy");
  p.append_attribute("Format") = "urn:oasis:names:tc:SAML:2.0:nameid-format:transient";
  p.append_attribute("AllowCreate") = "true";
  std::ostringstream out;
  doc.save(out, "", pugi::format_raw | pugi::format_no_declaration);
  return out.str();
}

struct ServiceProvider::Impl {
  LassoServer* server = nullptr;
  // Lasso loads a provider's keys on first use and keeps them on the server object:
  // one message at a time per service provider.
  mutable std::mutex mu;
  ~Impl() {
    if (server) lasso_server_destroy(server);
  }
};

ServiceProvider::ServiceProvider(Settings settings) : settings_(std::move(settings)), impl_(std::make_unique<Impl>()) {}
ServiceProvider::~ServiceProvider() = default;

Result<std::shared_ptr<ServiceProvider>> ServiceProvider::New(const Settings& settings) {
  if (auto st = InitLasso(); !st) return Fail(st.error());
  std::shared_ptr<ServiceProvider> sp(new ServiceProvider(settings));
  const Settings& s = sp->settings_;
  sp->impl_->server = lasso_server_new_from_buffers(s.sp_metadata.c_str(), s.key_pem.c_str(), nullptr,
                                                    s.cert_pem.c_str());
  if (!sp->impl_->server) return Fail(Code::kInvalid, "saml: the service provider's metadata or key was refused");
  int rc = lasso_server_set_encryption_private_key_with_password(sp->impl_->server, s.key_pem.c_str(), nullptr);
  if (rc != 0) return Fail(Code::kInvalid, "saml: the decryption key was refused: " + LassoError(rc));
  rc = lasso_server_add_provider_from_buffer(sp->impl_->server, LASSO_PROVIDER_ROLE_IDP, s.idp_metadata.c_str(),
                                             nullptr, nullptr);
  if (rc != 0) return Fail(Code::kInvalid, "saml: the IdP metadata was refused: " + LassoError(rc));
  GList* ids = g_hash_table_get_keys(sp->impl_->server->providers);
  if (ids) sp->idp_entity_id_ = static_cast<const char*>(ids->data);
  g_list_free(ids);
  if (sp->idp_entity_id_.empty()) return Fail(Code::kInvalid, "saml: the IdP metadata names no entity");
  return sp;
}

namespace {

struct LoginFree {
  void operator()(LassoLogin* l) const { lasso_login_destroy(l); }
};
using Login = std::unique_ptr<LassoLogin, LoginFree>;

std::string TextOf(LassoNode* node) {
  if (node && LASSO_IS_MISC_TEXT_NODE(node)) {
    auto* t = LASSO_MISC_TEXT_NODE(node);
    if (t->text_child) return Str(t->content);
  }
  return "";
}

// The checks of a response Lasso has parsed, verified and decrypted; on success the
// assertion Lasso accepted, read out.
Result<Assertion> CheckResponse(LassoLogin* login, const Settings& s, const std::string& idp,
                                const Expectation& want) {
  LassoProfile* profile = LASSO_PROFILE(login);
  if (!profile->response || !LASSO_IS_SAMLP2_RESPONSE(profile->response))
    return Fail(Code::kInvalid, "the message is not a SAML 2.0 response");
  auto* response = LASSO_SAMLP2_RESPONSE(profile->response);
  auto* status = &response->parent;
  bool signed_response = profile->signature_status == 0;
  std::string destination = Str(status->Destination);
  if (!destination.empty() && destination != s.acs_url)
    return Fail(Code::kInvalid, fmt::format("response Destination {} is not our ACS URL", destination));
  if (destination.empty() && signed_response)
    return Fail(Code::kInvalid, "signed response carries no Destination");
  std::string in_response_to = Str(status->InResponseTo);
  if (in_response_to.empty()) return Fail(Code::kInvalid, "response answers no request (unsolicited)");
  if (in_response_to != want.request_id)
    return Fail(Code::kInvalid, fmt::format("response InResponseTo {} is not the request we sent", in_response_to));
  std::string issuer = status->Issuer ? Str(status->Issuer->content) : "";
  if (issuer != idp) return Fail(Code::kInvalid, fmt::format("response Issuer \"{}\" is not the IdP", issuer));
  auto issued = ParseInstant(status->IssueInstant);
  if (!issued) return Fail(Code::kInvalid, "response has no readable IssueInstant");
  if (*issued < want.now - kIssueInstantAge) return Fail(Code::kInvalid, "response was issued too long ago");
  std::string code = status->Status && status->Status->StatusCode ? Str(status->Status->StatusCode->Value) : "";
  if (code != kSuccess) return Fail(Code::kInvalid, fmt::format("response status is {}", code.empty() ? "missing" : code));

  LassoNode* node = lasso_login_get_assertion(login);
  if (!node || !LASSO_IS_SAML2_ASSERTION(node)) return Fail(Code::kInvalid, "no verified assertion in the response");
  auto* a = LASSO_SAML2_ASSERTION(node);
  std::string a_issuer = a->Issuer ? Str(a->Issuer->content) : "";
  if (a_issuer != idp) return Fail(Code::kInvalid, fmt::format("assertion Issuer \"{}\" is not the IdP", a_issuer));
  auto a_issued = ParseInstant(a->IssueInstant);
  if (!a_issued) return Fail(Code::kInvalid, "assertion has no readable IssueInstant");
  if (*a_issued < want.now - kIssueInstantAge) return Fail(Code::kInvalid, "assertion was issued too long ago");
  auto* c = a->Conditions;
  if (!c) return Fail(Code::kInvalid, "assertion has no Conditions");
  if (auto nb = ParseInstant(c->NotBefore); c->NotBefore && (!nb || *nb > want.now + kClockSkew))
    return Fail(Code::kInvalid, "assertion is not yet valid (NotBefore)");
  if (auto na = ParseInstant(c->NotOnOrAfter); c->NotOnOrAfter && (!na || *na <= want.now - kClockSkew))
    return Fail(Code::kInvalid, "assertion has expired (NotOnOrAfter)");
  bool audience = false;
  for (GList* l = c->AudienceRestriction; l; l = l->next) {
    auto* r = static_cast<LassoSaml2AudienceRestriction*>(l->data);
    if (r && Str(r->Audience) == s.entity_id) audience = true;
  }
  if (!audience) return Fail(Code::kInvalid, "assertion's AudienceRestriction does not name this service provider");
  auto* subject = a->Subject;
  auto* scd = subject && subject->SubjectConfirmation ? subject->SubjectConfirmation->SubjectConfirmationData : nullptr;
  if (!scd) return Fail(Code::kInvalid, "assertion has no SubjectConfirmationData");
  if (auto na = ParseInstant(scd->NotOnOrAfter); scd->NotOnOrAfter && (!na || *na <= want.now - kClockSkew))
    return Fail(Code::kInvalid, "subject confirmation has expired (NotOnOrAfter)");
  if (Str(scd->Recipient) != s.acs_url)
    return Fail(Code::kInvalid, fmt::format("subject confirmation Recipient {} is not our ACS URL", Str(scd->Recipient)));
  if (Str(scd->InResponseTo) != want.request_id)
    return Fail(Code::kInvalid, "subject confirmation InResponseTo is not the request we sent");

  Assertion out;
  out.id = Str(a->ID);
  out.issuer = a_issuer;
  if (subject->NameID) {
    out.name_id = Str(subject->NameID->content);
    out.name_id_format = Str(subject->NameID->Format);
  }
  for (GList* l = a->AttributeStatement; l; l = l->next) {
    auto* st = static_cast<LassoSaml2AttributeStatement*>(l->data);
    for (GList* m = st ? st->Attribute : nullptr; m; m = m->next) {
      auto* attr = static_cast<LassoSaml2Attribute*>(m->data);
      if (!attr) continue;
      Attribute at{Str(attr->Name), Str(attr->FriendlyName), {}};
      for (GList* v = attr->AttributeValue; v; v = v->next) {
        auto* value = static_cast<LassoSaml2AttributeValue*>(v->data);
        std::string text;
        for (GList* t = value ? value->any : nullptr; t; t = t->next) text += TextOf(LASSO_NODE(t->data));
        at.values.push_back(std::move(text));
      }
      out.attributes.push_back(std::move(at));
    }
  }
  return out;
}

}  // namespace

Result<Assertion> ServiceProvider::ValidateResponse(std::string_view saml_response, const Expectation& want) const {
  if (saml_response.empty()) return Fail(Code::kInvalid, "no SAMLResponse in the form");
  std::string msg(saml_response);
  std::lock_guard lock(impl_->mu);
  Login login(lasso_login_new(impl_->server));
  if (!login) return Fail(Code::kInternal, "saml: no login object");
  int rc = lasso_login_process_authn_response_msg(login.get(), msg.data());
  if (rc != 0) return Fail(Code::kInvalid, "response refused: " + LassoError(rc));
  return CheckResponse(login.get(), settings_, idp_entity_id_, want);
}

namespace {

constexpr const char* kProtocolNS = "urn:oasis:names:tc:SAML:2.0:protocol";
constexpr const char* kAssertionNS = "urn:oasis:names:tc:SAML:2.0:assertion";

bool Is(xmlNodePtr n, const char* ns, const char* name) {
  return n && n->type == XML_ELEMENT_NODE && n->ns && n->ns->href &&
         xmlStrEqual(n->ns->href, BAD_CAST ns) && xmlStrEqual(n->name, BAD_CAST name);
}

xmlNodePtr Child(xmlNodePtr n, const char* ns, const char* name) {
  for (xmlNodePtr c = n ? n->children : nullptr; c; c = c->next)
    if (Is(c, ns, name)) return c;
  return nullptr;
}

std::string Prop(xmlNodePtr n, const char* name) {
  xmlChar* v = xmlGetProp(n, BAD_CAST name);
  std::string out = v ? reinterpret_cast<const char*>(v) : "";
  xmlFree(v);
  return out;
}

std::string Content(xmlNodePtr n) {
  xmlChar* v = n ? xmlNodeGetContent(n) : nullptr;
  std::string out = v ? reinterpret_cast<const char*>(v) : "";
  xmlFree(v);
  return out;
}

struct DocFree {
  void operator()(xmlDocPtr d) const { xmlFreeDoc(d); }
};
using Doc = std::unique_ptr<xmlDoc, DocFree>;

// The Response an ArtifactResponse carries, as a document of its own (base64), once
// the ArtifactResponse itself answers our ArtifactResolve from the IdP with success.
Result<std::string> ResponseOfArtifactAnswer(const std::string& soap, const std::string& resolve_id,
                                             const std::string& idp) {
  // No network access and no entity expansion while parsing what the IdP sent.
  Doc doc(xmlReadMemory(soap.data(), static_cast<int>(soap.size()), "artifact-response.xml", nullptr,
                        XML_PARSE_NONET | XML_PARSE_NOBLANKS));
  if (!doc) return Fail(Code::kInvalid, "artifact response is not well-formed XML");
  xmlNodePtr env = xmlDocGetRootElement(doc.get());
  constexpr const char* kSOAP = "http://schemas.xmlsoap.org/soap/envelope/";
  xmlNodePtr ar = Is(env, kSOAP, "Envelope") ? Child(Child(env, kSOAP, "Body"), kProtocolNS, "ArtifactResponse") : nullptr;
  if (!ar) return Fail(Code::kInvalid, "artifact response carries no ArtifactResponse");
  if (Prop(ar, "InResponseTo") != resolve_id)
    return Fail(Code::kInvalid, "ArtifactResponse does not answer our ArtifactResolve");
  if (std::string issuer = Content(Child(ar, kAssertionNS, "Issuer")); issuer != idp)
    return Fail(Code::kInvalid, fmt::format("ArtifactResponse Issuer \"{}\" is not the IdP", issuer));
  std::string code = Prop(Child(Child(ar, kProtocolNS, "Status"), kProtocolNS, "StatusCode"), "Value");
  if (code != kSuccess)
    return Fail(Code::kInvalid, fmt::format("ArtifactResponse status is {}", code.empty() ? "missing" : code));
  xmlNodePtr inner = Child(ar, kProtocolNS, "Response");
  if (!inner) return Fail(Code::kInvalid, "the artifact stood for no Response (unknown or already resolved)");
  Doc out(xmlNewDoc(BAD_CAST "1.0"));
  xmlNodePtr copy = out ? xmlDocCopyNode(inner, out.get(), 1) : nullptr;
  if (!copy) return Fail(Code::kInternal, "artifact response: copy failed");
  xmlDocSetRootElement(out.get(), copy);
  xmlReconciliateNs(out.get(), copy);  // namespaces the Response took from its ancestors
  xmlChar* buf = nullptr;
  int len = 0;
  xmlDocDumpMemory(out.get(), &buf, &len);
  if (!buf) return Fail(Code::kInternal, "artifact response: serialisation failed");
  std::vector<uint8_t> bytes(buf, buf + len);
  xmlFree(buf);
  return EncodeBase64(bytes);
}

}  // namespace

Result<Assertion> ServiceProvider::ResolveArtifact(const std::string& artifact, const Expectation& want,
                                                   const SOAPPoster& post) const {
  if (artifact.empty()) return Fail(Code::kInvalid, "no SAMLart in the form");
  auto id = NewMessageID();
  if (!id) return Fail(id.error());
  std::string url, body;
  {
    // Lasso finds the IdP's resolution service by the artifact's source ID and
    // endpoint index, and writes the (unsigned) ArtifactResolve.
    std::lock_guard lock(impl_->mu);
    Login login(lasso_login_new(impl_->server));
    if (!login) return Fail(Code::kInternal, "saml: no login object");
    LassoProfile* profile = LASSO_PROFILE(login.get());
    lasso_profile_set_signature_hint(profile, LASSO_PROFILE_SIGNATURE_HINT_FORBID);
    std::string art = artifact;
    int rc = lasso_login_init_request(login.get(), art.data(), LASSO_HTTP_METHOD_ARTIFACT_POST);
    if (rc != 0) return Fail(Code::kInvalid, "artifact refused: " + LassoError(rc));
    if (!profile->request || !LASSO_IS_SAMLP2_REQUEST_ABSTRACT(profile->request))
      return Fail(Code::kInternal, "artifact resolve not built");
    auto* req = LASSO_SAMLP2_REQUEST_ABSTRACT(profile->request);
    g_free(req->ID);
    req->ID = g_strdup(id->c_str());
    rc = lasso_login_build_request_msg(login.get());
    if (rc != 0) return Fail(Code::kInvalid, "artifact resolve not built: " + LassoError(rc));
    url = Str(profile->msg_url);
    body = Str(profile->msg_body);
  }
  if (url.empty()) return Fail(Code::kInvalid, "the IdP metadata offers no SOAP artifact resolution service");
  auto answer = post(url, body);
  if (!answer) return Fail(answer.error().code(), "artifact resolution: " + answer.error().message());
  auto response = ResponseOfArtifactAnswer(*answer, *id, idp_entity_id_);
  if (!response) return Fail(response.error());
  // The response it carried is checked like a posted one.
  return ValidateResponse(*response, want);
}

}  // namespace lantix::samlsp
