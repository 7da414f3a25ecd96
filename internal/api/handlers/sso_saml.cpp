// SAML service provider: the SP key pair (made once per provider, stored with the
// private key enciphered), the IdP metadata (inline or fetched through the guarded
// client, capped), the SP metadata document, the provider test, and the browser
// login: the authentication request by redirect, the assertion consumer (signature,
// decryption, audience, time and request checks, one answer per request).
#include <fmt/format.h>
#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <pugixml.hpp>
#include <sstream>

#include "internal/api/handlers/admin_common.h"
#include "internal/api/handlers/call_slots.h"
#include "internal/api/handlers/identity_handler.h"
#include "internal/api/handlers/sso_common.h"
#include "internal/base/base64.h"
#include "internal/samlsp/samlsp.h"
#include "internal/store/auth_providers.h"
#include "internal/store/session_limits.h"
#include "internal/urlsafe/urlsafe.h"

namespace lantix::api::handlers {

namespace {

// The cap applies to metadata fetched from a URL, not to metadata stored inline. The error text in
// samlIDPMetadata spells the limit out as 1 MiB, so the two must change together.
constexpr size_t kMaxIdPMetadata = 1 << 20;  // 1 MiB, like key sets
constexpr const char* kMetadataNS = "urn:oasis:names:tc:SAML:2.0:metadata";

// Deleter behind Bio, so the early returns in the PEM helpers below release the BIO without a call
// of their own.
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using Bio = std::unique_ptr<BIO, BioFree>;

// The first PEM block of the text, whatever its label: its DER bytes.
std::optional<std::string> FirstPEMBlock(std::string_view text) {
  // The BIO reads the caller's buffer in place and takes no copy, so the text must outlive it.
  // Here both end with this function.
  Bio bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  char *name = nullptr, *header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  // PEM_read_bio skips any text ahead of the BEGIN line and allocates name, header and data, which
  // the caller must free. The label is dropped, so a PKCS #1 and a PKCS #8 key both come through
  // and parseSAMLKeypair tells them apart from the DER.
  if (!bio || PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) return std::nullopt;
  std::string der(reinterpret_cast<char*>(data), static_cast<size_t>(len));
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  return der;
}

// pugixml does not resolve namespaces, so elements are matched by the part after the prefix:
// "md:EntityDescriptor" and "EntityDescriptor" both give "EntityDescriptor". The namespace itself
// is not compared.
std::string LocalName(const char* qname) {
  std::string_view n(qname);
  size_t c = n.find(':');
  return std::string(c == std::string_view::npos ? n : n.substr(c + 1));
}

// Returns an empty string on failure. generateSAMLKeypair passes the result straight to
// parseSAMLKeypair, which rejects an empty text as invalid PEM, so the failure still surfaces
// there.
std::string PEMOf(EVP_PKEY* key) {
  Bio bio(BIO_new(BIO_s_mem()));
  // The traditional form of an RSA key is its PKCS #1 structure.
  if (!bio || PEM_write_bio_PrivateKey_traditional(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1)
    return "";
  // The pointer refers to memory the BIO owns, so the bytes are copied into the string before the
  // BIO is freed on return.
  char* p = nullptr;
  long n = BIO_get_mem_data(bio.get(), &p);
  return std::string(p, static_cast<size_t>(n));
}

std::string PEMOf(X509* cert) {
  Bio bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1) return "";
  char* p = nullptr;
  long n = BIO_get_mem_data(bio.get(), &p);
  return std::string(p, static_cast<size_t>(n));
}

}  // namespace

// Parses both halves only to prove they are readable, then frees the OpenSSL objects. The result
// carries the PEM texts exactly as given, plus the certificate's DER, which the metadata document
// embeds.
Result<IdentityHandler::samlKeypair> IdentityHandler::parseSAMLKeypair(const std::string& key_pem, const std::string& cert_pem) {
  samlKeypair out;
  auto der = FirstPEMBlock(key_pem);
  if (!der) return Fail(Code::kInvalid, "sp key is not valid PEM");
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der->data());
  EVP_PKEY* key = d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(der->size()));
  if (!key) {
    // d2i functions take a pointer they can advance, so p is set back to the first byte before the
    // same DER is tried as PKCS #8.
    p = reinterpret_cast<const unsigned char*>(der->data());
    PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der->size()));
    if (!info) return Fail(Code::kInvalid, "parse sp private key: not a PKCS #1 or PKCS #8 key");
    key = EVP_PKCS82PKEY(info);
    PKCS8_PRIV_KEY_INFO_free(info);
    if (!key) return Fail(Code::kInvalid, "parse sp private key: unreadable PKCS #8 key");
  }
  // A PKCS #8 wrapper can hold a key of another algorithm, an EC key for instance, so the type is
  // checked once the key is parsed, whichever branch produced it.
  bool rsa = EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA;
  EVP_PKEY_free(key);
  if (!rsa) return Fail(Code::kInvalid, "sp private key is not RSA");
  auto cert_der = FirstPEMBlock(cert_pem);
  if (!cert_der) return Fail(Code::kInvalid, "sp certificate is not valid PEM");
  p = reinterpret_cast<const unsigned char*>(cert_der->data());
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(cert_der->size()));
  if (!cert) return Fail(Code::kInvalid, "parse sp certificate: not an X.509 certificate");
  X509_free(cert);
  out.key_pem = key_pem;
  out.cert_pem = cert_pem;
  out.cert_der = *cert_der;
  return out;
}

// Makes a 2048-bit RSA key and a certificate signed with that same key. Nothing is stored here:
// ensureSAMLKeypair does that. From this point the guards free the key and the certificate on each
// return, while the serial number is freed by hand.
Result<IdentityHandler::samlKeypair> IdentityHandler::generateSAMLKeypair(const std::string& provider_name) const {
  EVP_PKEY* key = EVP_RSA_gen(2048);
  if (!key) return Fail(Code::kInternal, "generate sp key: RSA key generation failed");
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_guard(key, EVP_PKEY_free);
  BIGNUM* serial = BN_new();
  if (!serial || BN_rand(serial, 128, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) != 1) {
    // BN_free accepts null, so this one branch serves both a failed allocation and a failed random
    // read.
    BN_free(serial);
    return Fail(Code::kInternal, "generate serial: no random bytes");
  }
  X509* cert = X509_new();
  std::unique_ptr<X509, decltype(&X509_free)> cert_guard(cert, X509_free);
  // X.509 versions count from zero, so 2 means version 3, which the key usage extension added
  // below requires. The serial is copied into the certificate's own field, and the BIGNUM can be
  // freed right after.
  bool ok = cert && X509_set_version(cert, 2) == 1 && BN_to_ASN1_INTEGER(serial, X509_get_serialNumber(cert));
  BN_free(serial);
  int64_t now = std::chrono::duration_cast<std::chrono::seconds>(opts_.clock().time_since_epoch()).count();
  // Validity starts an hour in the past, so a peer whose clock runs somewhat behind still accepts
  // the certificate. It ends after 10 * 365 + 2 = 3652 days, the two extra days standing in for
  // leap days.
  ok = ok && ASN1_TIME_set(X509_getm_notBefore(cert), static_cast<time_t>(now - 3600)) &&
       ASN1_TIME_set(X509_getm_notAfter(cert), static_cast<time_t>(now + int64_t{10} * 365 * 24 * 3600 + 2 * 24 * 3600));
  X509_NAME* name = X509_get_subject_name(cert);
  std::string cn = "lantix-saml-sp-" + provider_name;
  // The -1 length makes OpenSSL take the name up to its terminating zero. The finished subject is
  // then copied in as the issuer too, as a self-signed certificate needs, so the entry must be
  // added before the issuer is set.
  ok = ok && X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.c_str()),
                                        -1, -1, 0) == 1 &&
       X509_set_issuer_name(cert, name) == 1 && X509_set_pubkey(cert, key) == 1;
  if (ok) {
    X509_EXTENSION* ku =
        X509V3_EXT_conf_nid(nullptr, nullptr, NID_key_usage, "critical,digitalSignature,keyEncipherment");
    // X509_add_ext stores a copy, so the extension is freed here whether or not adding it worked.
    // Freeing null is allowed as well.
    ok = ku && X509_add_ext(cert, ku, -1) == 1;
    X509_EXTENSION_free(ku);
  }
  // Signing comes last because the signature covers all the fields and extensions set above; a
  // later change would invalidate it. X509_sign returns the signature's size, hence the test
  // against zero rather than for 1.
  if (!ok || X509_sign(cert, key, EVP_sha256()) <= 0) return Fail(Code::kInternal, "self-sign sp certificate: failed");
  // The new pair goes through the same parser as a stored one, so both arrive in the same form and
  // an unreadable pair is caught before it is saved.
  auto pair = parseSAMLKeypair(PEMOf(key), PEMOf(cert));
  if (!pair) return Fail(Code::kInternal, "parse generated certificate: " + pair.error().message());
  return pair;
}

// Returns the provider's key pair, making one if there is none. The provider argument may be
// replaced by a fresher row on the way, so callers should read its fields again afterwards.
Result<IdentityHandler::samlKeypair> IdentityHandler::ensureSAMLKeypair(const Context& ctx, store::AuthProvider& provider) {
  // Has three outcomes: nullopt when the key or certificate is absent, an error when both exist
  // but cannot be parsed, and otherwise the pair. Only nullopt leads to generation, so an
  // unreadable stored pair is reported and not replaced by a new one.
  auto stored = [&](const store::AuthProvider& p) -> std::optional<Result<samlKeypair>> {
    std::string cert = sso::Trimmed(sso::ConfigString(p.Config, "sp_certificate"));
    if (p.Secret.empty() || cert.empty()) return std::nullopt;
    auto pair = parseSAMLKeypair(p.Secret, cert);
    if (!pair) return Fail(pair.error().code(), fmt::format("provider {}: {}", p.Name, pair.error().message()));
    return pair;
  };
  // The usual case ends here without taking the lock, since the caller's row already holds the
  // pair.
  if (auto s = stored(provider)) return *s;
  // One pair per provider, whoever asks first: made under the lock, and stored only
  // when the row still has none (which also holds between api processes); a
  // request that lost the race takes the stored pair.
  std::lock_guard lock(saml_key_mu_);
  // The row is read again because another request may have stored a pair while this one waited for
  // the lock. If the read fails, generation goes ahead, and the conditional write below still
  // decides whose pair is kept.
  if (auto fresh = stores_.auth_providers.GetAuthProvider(ctx, provider.ID)) {
    if (auto s = stored(*fresh)) {
      provider = std::move(*fresh);
      return *s;
    }
  }
  auto pair = generateSAMLKeypair(provider.Name);
  if (!pair) return pair;
  // The routes that need the pair only read otherwise: storing it, once per provider,
  // is what they record on the side.
  auto won = stores_.auth_providers.SetSAMLKeypairIfAbsent(store::AllowWrites(ctx), provider.ID, pair->key_pem,
                                                           pair->cert_pem);
  // A failed write does not stop the caller: the new pair is put into the caller's copy of the
  // provider and returned, and the failure is only logged.
  if (!won) {
    log_.Error("failed to persist generated SP keypair", {logging::Err(won.error()), logging::String("provider", provider.Name)});
    provider.Secret = pair->key_pem;
    (*provider.Config)["sp_certificate"] = pair->cert_pem;
    return pair;
  }
  // The row is read back whether this call won or lost, so the pair returned is the one in the
  // database. When another process stored first, the pair generated here is dropped.
  auto fresh = stores_.auth_providers.GetAuthProvider(ctx, provider.ID);
  if (!fresh) return Fail(fresh.error());
  provider = std::move(*fresh);
  if (*won) {
    log_.Info("generated SAML SP keypair", {logging::String("provider", provider.Name)});
  }
  if (auto s = stored(provider)) return *s;
  return Fail(Code::kInternal, fmt::format("provider {}: the stored SP key pair cannot be read", provider.Name));
}

// Inline XML takes precedence, and the URL is used only when the inline text is blank. Both
// sources share the parsing below, with prefix recording which one an error came from. The result
// also keeps the raw XML, which samlSP hands on to the SAML library.
Result<IdentityHandler::samlIdP> IdentityHandler::samlIDPMetadata(const Context& ctx, const store::AuthProvider& provider) {
  std::string xml = sso::Trimmed(sso::ConfigString(provider.Config, "idp_metadata_xml"));
  std::string prefix = "parse idp metadata xml: ";
  if (xml.empty()) {
    std::string url = sso::Trimmed(sso::ConfigString(provider.Config, "idp_metadata_url"));
    if (url.empty())
      return Fail(Code::kInvalid, fmt::format("provider {} has no idp_metadata_url or idp_metadata_xml", provider.Name));
    if (urlsafe::URLHost(url).empty()) return Fail(Code::kInvalid, "invalid idp_metadata_url: no host");
    auto client = sso::ProviderHTTPClient(provider, opts_.identity_ca_file);
    auto [dctx, cancel] = Context::WithTimeout(ctx, std::chrono::seconds(10));
    auto got = client.Get(dctx, url, {{"Accept", "application/samlmetadata+xml, application/xml"}}, kMaxIdPMetadata);
    cancel();
    if (!got) return Fail(got.error().code(), "fetch idp metadata: " + got.error().message());
    if (got->status >= 400) return Fail(Code::kUnavailable, fmt::format("fetch idp metadata: HTTP {}", got->status));
    // A cut-off document is refused by size here, which gives a clearer reason than the XML error
    // that parsing it would produce.
    if (got->truncated) return Fail(Code::kInvalid, "fetch idp metadata: document larger than 1 MiB");
    xml = got->body;
    prefix = "fetch idp metadata: ";
  }
  pugi::xml_document doc;
  // A DOCTYPE is kept out of the parsed tree, so the walk below deals with the document's elements
  // and not with its declaration.
  if (!doc.load_buffer(xml.data(), xml.size(), pugi::parse_default & ~pugi::parse_doctype))
    return Fail(Code::kInvalid, prefix + "not well-formed XML");
  pugi::xml_node root = doc.document_element();
  // An EntitiesDescriptor holding one IdP: its first EntityDescriptor.
  if (LocalName(root.name()) == "EntitiesDescriptor") {
    for (auto c : root.children())
      if (LocalName(c.name()) == "EntityDescriptor") {
        root = c;
        break;
      }
  }
  // Also catches an EntitiesDescriptor with no EntityDescriptor directly inside it, since root is
  // then still the outer element.
  if (LocalName(root.name()) != "EntityDescriptor") return Fail(Code::kInvalid, prefix + "no EntityDescriptor");
  samlIdP out;
  // A missing attribute reads as an empty string in pugixml, so an absent entityID is not an error
  // here. testSAMLProvider reports it as one.
  out.entity_id = root.attribute("entityID").value();
  for (auto d : root.children()) {
    // An entity can carry several roles. Only the sign-on services of its identity provider role
    // are collected, in document order, and that order decides which one samlRedirectSSO picks.
    if (LocalName(d.name()) != "IDPSSODescriptor") continue;
    for (auto s : d.children()) {
      if (LocalName(s.name()) == "SingleSignOnService")
        out.sso_services.push_back({s.attribute("Binding").value(), s.attribute("Location").value()});
    }
  }
  out.xml = xml;
  return out;
}

// Returns the first redirect location listed, or an empty string when there is none. Callers test
// for empty and report a missing binding.
std::string IdentityHandler::samlRedirectSSO(const samlIdP& idp) {
  for (const auto& [binding, location] : idp.sso_services)
    if (binding == samlsp::kRedirectBinding) return location;
  return "";
}

// Serves two callers: SAMLMetadata sends the document to clients, and samlSP gives it to the SAML
// library as this side's own description. A change here affects both what identity providers read
// and how the library is set up.
std::string IdentityHandler::samlSPMetadataXML(const std::string& sp_base, const std::string& cert_der, Time valid_until) {
  const std::string& sp = sp_base;
  std::string until = FormatRFC3339(valid_until);
  pugi::xml_document doc;
  auto ed = doc.append_child("EntityDescriptor");
  ed.append_attribute("xmlns") = kMetadataNS;
  ed.append_attribute("validUntil") = until.c_str();
  // This suffix, and "/acs" further down, must match the entity_id and acs_url that samlSP builds
  // from the same base. Otherwise the identity provider would be told other values than those sent
  // in the authentication request.
  ed.append_attribute("entityID") = (sp + "/metadata").c_str();
  auto sso = ed.append_child("SPSSODescriptor");
  sso.append_attribute("xmlns") = kMetadataNS;
  sso.append_attribute("validUntil") = until.c_str();
  sso.append_attribute("protocolSupportEnumeration") = "urn:oasis:names:tc:SAML:2.0:protocol";
  // Agrees with SAMLStart, which sends the request without a signature.
  sso.append_attribute("AuthnRequestsSigned") = "false";
  sso.append_attribute("WantAssertionsSigned") = "true";
  auto kd = sso.append_child("KeyDescriptor");
  // The certificate is published for encryption only: the identity provider encrypts to it, and
  // the matching private key is handed to the library in samlSP.
  kd.append_attribute("use") = "encryption";
  auto ki = kd.append_child("KeyInfo");
  ki.append_attribute("xmlns") = "http://www.w3.org/2000/09/xmldsig#";
  auto x509 = ki.append_child("X509Data").append_child("X509Certificate");
  x509.text() = EncodeBase64(std::vector<uint8_t>(cert_der.begin(), cert_der.end())).c_str();
  // The first three algorithms encrypt the content and the last one carries the content key under
  // the RSA key.
  for (const char* alg : {"http://www.w3.org/2001/04/xmlenc#aes128-cbc", "http://www.w3.org/2001/04/xmlenc#aes192-cbc",
                          "http://www.w3.org/2001/04/xmlenc#aes256-cbc", "http://www.w3.org/2001/04/xmlenc#rsa-oaep-mgf1p"})
    kd.append_child("EncryptionMethod").append_attribute("Algorithm") = alg;
  sso.append_child("NameIDFormat");
  int index = 1;
  for (const char* binding :
       {"urn:oasis:names:tc:SAML:2.0:bindings:HTTP-POST", "urn:oasis:names:tc:SAML:2.0:bindings:HTTP-Artifact"}) {
    // POST gets index 1 and Artifact index 2, both at the same address. SAMLACS tells the two
    // apart by the form field that arrives, SAMLResponse or SAMLart.
    auto acs = sso.append_child("AssertionConsumerService");
    acs.append_attribute("Binding") = binding;
    acs.append_attribute("Location") = (sp + "/acs").c_str();
    acs.append_attribute("index") = index++;
  }
  std::ostringstream out;
  // The output has no XML declaration, and empty elements such as NameIDFormat are written as a
  // start and end tag pair rather than a self-closing one.
  doc.save(out, "  ", pugi::format_indent | pugi::format_no_declaration | pugi::format_no_empty_element_tags);
  return out.str();
}

namespace {

// Every provider slot is taken (a provider that accepts and never answers): one more
// sign-in through one is refused at once.
void refuseSAMLProviderBusy(Response& res) {
  res.headers.Set("Retry-After", "5");
  writeError(res, 503, "the identity provider is busy, try again");
}

}  // namespace

// The SAML routes may fetch the identity provider's metadata (and make this server's
// key pair on first use): off the lane, a fetch from the provider held to the provider
// slots (metadata stored with the provider, or already read, needs none).
const Endpoint IdentityHandler::kSAMLMetadata = {
    .holds = httpd::kStoreRead,
.summary = "The service provider's SAML metadata for an identity provider",
    .params = {sso::MetadataProviderParam()},
    .answers = {{.status = 200, .description = "The metadata.", .schema = R"({"type":"string"})", .media_type = "application/samlmetadata+xml"}},
    .errors = {400, 404, 500},
};

void IdentityHandler::SAMLMetadata(Request& req, Response& res) {
  const Input in(req, kSAMLMetadata);
  std::string id = in.Path("providerID");
  std::optional<store::AuthProvider> provider;
  // The ID is looked up only if it is a UUID. A malformed ID, an unknown one and a provider of
  // another type all end in the same 404.
  if (admin::IsUUID(id)) {
    auto p = stores_.auth_providers.GetAuthProvider(req.ctx, id);
    // Any other failure of the read names no provider; an outage is the server's.
    if (!p && isOutageError(p.error())) return writeInternalError(res, p.error(), "get saml provider for metadata");
    if (p && p->Type == "saml") provider = std::move(*p);
  }
  if (!provider) return writeError(res, 404, "provider not found");
  CallSlots::Permit slot;
  // The permit is declared outside the condition so that it lives on through samlSP, where the
  // fetch happens. TryTake runs only when samlCallsProvider says a fetch is due, so cached and
  // inline metadata use up no slot.
  if (samlCallsProvider(*provider) && !(slot = providerSlots().TryTake())) return refuseSAMLProviderBusy(res);
  auto sp = samlSP(req.ctx, *provider);
  if (!sp) {
    log_.Error("saml sp construction failed for metadata",
               {logging::Err(sp.error()), logging::String("provider", provider->Name)});
    return writeError(res, 409, "provider is not fully configured (external URL and IdP metadata required)");
  }
  // The document is built anew for each request even when the provider comes from the cache, so
  // validUntil is 48 hours from now and not from when the cache was filled.
  std::string xml = samlSPMetadataXML((*sp)->sp_base, (*sp)->cert_der,
                                      opts_.clock() + std::chrono::hours(48));
  res.status = 200;
  res.headers.Set("Content-Type", "application/samlmetadata+xml");
  res.body = std::move(xml);
}

// Predicts whether samlSP will have to fetch. It must therefore follow the same rules: inline
// metadata first, as in samlIDPMetadata, then a cache entry with the same UpdatedAt. It reserves
// nothing, so several requests can get true for one provider at the same time.
bool IdentityHandler::samlCallsProvider(const store::AuthProvider& provider) {
  // Metadata stored with the provider is parsed here; only a fetch from its URL calls out.
  if (!sso::Trimmed(sso::ConfigString(provider.Config, "idp_metadata_xml")).empty()) return false;
  std::lock_guard lock(saml_mu_);
  auto it = saml_cache_.find(provider.ID);
  return it == saml_cache_.end() || it->second.updatedAt != provider.UpdatedAt;
}

Result<std::shared_ptr<const IdentityHandler::samlServiceProvider>> IdentityHandler::samlSP(const Context& ctx,
                                                                            store::AuthProvider& provider) {
  {
    // The lock covers only the lookup. Building may wait on the database and the network, and
    // holding the lock through that would stall sign-ins through the other providers too.
    std::lock_guard lock(saml_mu_);
    if (auto it = saml_cache_.find(provider.ID); it != saml_cache_.end() && it->second.updatedAt == provider.UpdatedAt)
      return it->second.sp;
  }
  // Taken before ensureSAMLKeypair can swap in a newer row. If the row moved from T1 to T2
  // meanwhile, the entry is filed under T1, and the next request, which reads T2, rebuilds. A
  // stamp that is too old costs one extra build, while one that is too new could hide a change.
  Time read_at = provider.UpdatedAt;
  auto base = externalBaseURL(ctx);
  if (!base) return Fail(base.error());
  auto built = std::make_shared<samlServiceProvider>();
  built->sp_base = *base + "/api/v1/auth/saml/" + provider.ID;
  built->acs_url = built->sp_base + "/acs";
  built->entity_id = built->sp_base + "/metadata";
  if (urlsafe::URLHost(built->acs_url).empty()) return Fail(Code::kInvalid, "parse acs url: no host");
  if (urlsafe::URLHost(built->entity_id).empty()) return Fail(Code::kInvalid, "parse metadata url: no host");
  // The key pair comes before the metadata because this call may refresh the provider, and the
  // metadata settings are then read from the refreshed row.
  auto pair = ensureSAMLKeypair(ctx, provider);
  if (!pair) return Fail(pair.error());
  auto idp = samlIDPMetadata(ctx, provider);
  if (!idp) return Fail(idp.error());
  built->cert_der = pair->cert_der;
  built->idp = *idp;
  samlsp::Settings settings;
  settings.entity_id = built->entity_id;
  settings.acs_url = built->acs_url;
  settings.sp_metadata = samlSPMetadataXML(built->sp_base, pair->cert_der, opts_.clock() + std::chrono::hours(48));
  settings.key_pem = pair->key_pem;
  settings.cert_pem = pair->cert_pem;
  settings.idp_metadata = idp->xml;
  auto sp = samlsp::ServiceProvider::New(settings);
  if (!sp) return Fail(sp.error());
  built->sp = std::move(*sp);
  std::shared_ptr<const samlServiceProvider> out = std::move(built);
  std::lock_guard lock(saml_mu_);
  // Two requests may build the same provider at once: each returns its own object and the later
  // one stays in the cache. Replacing an entry does not disturb requests still using the old
  // object, since their shared pointers keep it alive.
  saml_cache_[provider.ID] = {out, read_at};
  return out;
}

namespace {

constexpr std::string_view kSAMLStateCookie = "lantix_saml_state";
constexpr std::string_view kSAMLCookiePath = "/api/v1/auth/saml/";
// Equals the 600 seconds given to the state cookie in SAMLStart, and SAMLACS passes it along when
// recording an answered request. Keep them in step: a record that lapsed before the login state
// did would let a response count again.
constexpr auto kSAMLStateLifetime = std::chrono::minutes(10);
constexpr size_t kMaxArtifactResponse = 1 << 20;

// The fields of an application/x-www-form-urlencoded body; the first of each name.
std::map<std::string, std::string> FormFields(std::string_view body) {
  std::map<std::string, std::string> out;
  // The bound includes the size so that an empty body still ends cleanly. For "a=1&b=2", seven
  // characters long, the first piece ends at 3 and i becomes 4; the second ends at 7 and i becomes
  // 8, which stops the loop.
  for (size_t i = 0; i <= body.size();) {
    size_t j = body.find('&', i);
    if (j == std::string_view::npos) j = body.size();
    std::string_view kv = body.substr(i, j - i);
    if (!kv.empty()) {
      // Pieces are split before unescaping, so an encoded "&" or "=" stays part of its value. Only
      // the first "=" separates, which keeps unescaped base64 padding intact, and a piece without
      // one becomes a name with an empty value.
      size_t eq = kv.find('=');
      std::string key = httpd::Unescape(kv.substr(0, eq), true);
      std::string value = eq == std::string_view::npos ? "" : httpd::Unescape(kv.substr(eq + 1), true);
      out.emplace(std::move(key), std::move(value));
    }
    i = j + 1;
  }
  return out;
}

std::string Lower(std::string s) {
  // The cast matters: tolower is undefined for negative values, which bytes above 127 become where
  // char is signed.
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

bool EndsWith(std::string_view s, std::string_view tail) {
  // The length is compared first, since the subtraction would otherwise wrap around for a string
  // shorter than the tail.
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

}  // namespace

// Maps an assertion to the identity used for login. Names are compared in lower case, and
// attributes that match nothing are ignored.
SignIn::ssoIdentity IdentityHandler::samlIdentity(const samlsp::Assertion& assertion, const std::string& group_attr) {
  ssoIdentity id;
  id.Subject = assertion.name_id;
  std::string groups_key = Lower(group_attr.empty() ? "groups" : group_attr);
  for (const auto& attr : assertion.attributes) {
    // The friendly name is preferred. Without one the full name is used, which may be a long claim
    // URI, and that is why the email test below also accepts a name that merely ends in
    // "emailaddress".
    std::string key = Lower(attr.friendly_name.empty() ? attr.name : attr.friendly_name);
    std::vector<std::string> values;
    for (const auto& v : attr.values)
      if (!v.empty()) values.push_back(v);
    // Attributes with only empty values are skipped, so a blank "mail" does not keep a later,
    // filled "email" from being used.
    if (values.empty()) continue;
    // Groups are tested first, so a group attribute configured as "mail" feeds the groups and not
    // the address. Groups add up across attributes, repeats included, whereas the email and
    // display name keep the first value found.
    if (key == groups_key || key == "memberof") {
      id.Groups.insert(id.Groups.end(), values.begin(), values.end());
    } else if (key == "email" || key == "mail" || EndsWith(key, "emailaddress")) {
      if (id.Email.empty()) id.Email = values.front();
    } else if (key == "displayname" || key == "cn" || key == "name") {
      if (id.DisplayName.empty()) id.DisplayName = values.front();
    }
  }
  // The NameID stands in for a missing address only when its declared format is the email one and
  // it contains an "@". An opaque identifier is thus not mistaken for an address.
  if (id.Email.empty() && assertion.name_id.find('@') != std::string::npos &&
      assertion.name_id_format == "urn:oasis:names:tc:SAML:1.1:nameid-format:emailAddress")
    id.Email = assertion.name_id;
  return id;
}

const Endpoint IdentityHandler::kSAMLStart = {
    .holds = httpd::kStoreRead,
.summary = "Sign in through a SAML identity provider: redirects to it",
    .params = {sso::SignOnProviderParam()},
    .answers = {{.status = 302, .description = "To the identity provider."}},
    .errors = {400, 404, 500},
};

void IdentityHandler::SAMLStart(Request& req, Response& res) {
  const Input in(req, kSAMLStart);
  auto provider = loadEnabledProvider(res, in, "saml");
  if (!provider) return;
  CallSlots::Permit slot;
  if (samlCallsProvider(*provider) && !(slot = providerSlots().TryTake())) return refuseSAMLProviderBusy(res);
  auto sp = samlSP(req.ctx, *provider);
  if (!sp) {
    log_.Error("saml sp construction failed", {logging::Err(sp.error()), logging::String("provider", provider->Name)});
    return redirectAuthError(res, "provider_error");
  }
  // Without an HTTP-Redirect sign-on service there is nowhere to send the browser.
  std::string destination = samlRedirectSSO((*sp)->idp);
  // A missing destination is turned into the same kind of error as a failed ID, so both share the
  // log entry and redirect below.
  Result<std::string> request_id =
      destination.empty() ? Result<std::string>(Fail(Code::kInvalid, "metadata offers no HTTP-Redirect SSO binding"))
                          : samlsp::NewMessageID();
  if (!request_id) {
    log_.Error("saml authn request failed",
               {logging::Err(request_id.error()), logging::String("provider", provider->Name)});
    return redirectAuthError(res, "provider_error");
  }
  std::string xml = samlsp::AuthnRequestXML(*request_id, opts_.clock(), destination, (*sp)->acs_url, (*sp)->entity_id);
  // The request ID goes into the XML above and into this token along with the provider ID. The
  // cookie is what carries the pending login: SAMLACS reads both IDs back from it to check the
  // answer.
  auto token = auth::IssueSAMLStateToken(cfg_, provider->ID, *request_id, opts_.clock);
  if (!token) {
    log_.Error("failed to issue saml state token", {logging::Err(token.error())});
    return redirectAuthError(res, "internal_error");
  }
  // The IdP posts the answer back from its own site: the cookie must travel on that
  // cross-site POST (SameSite=None), which browsers allow only on Secure cookies.
  res.headers.Add("Set-Cookie", httpd::FormatSetCookie({std::string(kSAMLStateCookie), *token,
                                                        std::string(kSAMLCookiePath), 600, true, true, "None"}));
  // The redirect binding fixes the order: compress, base64, then query-escape. The last step is
  // needed because base64 can contain "+", "/" and "=".
  auto encoded = samlsp::DeflateBase64(xml);
  if (!encoded) {
    log_.Error("failed to build saml redirect", {logging::Err(encoded.error()), logging::String("provider", provider->Name)});
    return redirectAuthError(res, "provider_error");
  }
  res.status = 302;
  // The sign-on address may already have a query. "/sso" becomes "/sso?SAMLRequest=..." and
  // "/sso?t=1" becomes "/sso?t=1&SAMLRequest=...".
  res.headers.Set("Location", destination + (destination.find('?') == std::string::npos ? "?" : "&") +
                                  "SAMLRequest=" + sso::QueryEscape(*encoded));
}

// Declared with write access, unlike the other two SAML routes, because the handler records each
// answered request.
const Endpoint IdentityHandler::kSAMLACS = {
    .holds = {httpd::WorkKind::kStore, httpd::Deadline::kReads, httpd::Access::kWrites},
.summary = "The assertion consumer: the identity provider posts the signed response here",
    .params = {sso::SignOnProviderParam()},
    .body = R"({"type":"object","required":["SAMLResponse"],"properties":{"SAMLResponse":{"type":"string"},"RelayState":{"type":"string"}}})",
    .body_example = R"({"SAMLResponse":"PHNhbWxwOlJlc3BvbnNl…","RelayState":"…"})",
    .body_media_type = "application/x-www-form-urlencoded",
    .answers = {{.status = 302, .description = "To the app, signed in or with the reason it failed."}},
    .errors = {400, 413, 500},
};

void IdentityHandler::SAMLACS(Request& req, Response& res) {
  const Input in(req, kSAMLACS);
  auto cookie = req.Cookie(kSAMLStateCookie);
  // The state cookie is cleared up front, so success and failure alike end its use in this
  // browser. Name and path must equal those set in SAMLStart, or the browser would keep the old
  // cookie.
  res.headers.Add("Set-Cookie", httpd::FormatSetCookie({std::string(kSAMLStateCookie), "",
                                                        std::string(kSAMLCookiePath), 0, true, true, "None"}));
  if (!cookie || cookie->empty()) return redirectAuthError(res, "invalid_state");
  auto claims = auth::ValidateSAMLStateToken(cfg_, *cookie, opts_.clock);
  if (!claims) return redirectAuthError(res, "invalid_state");
  // State issued for one provider is refused at another provider's consumer address.
  if (in.Path("providerID") != claims->ProviderID) return redirectAuthError(res, "invalid_state");
  auto provider = loadEnabledProvider(res, in, "saml");
  if (!provider) return;
  CallSlots::Permit slot;
  if (samlCallsProvider(*provider) && !(slot = providerSlots().TryTake())) return refuseSAMLProviderBusy(res);
  auto sp = samlSP(req.ctx, *provider);
  if (!sp) {
    log_.Error("saml sp construction failed on acs",
               {logging::Err(sp.error()), logging::String("provider", provider->Name)});
    return redirectAuthError(res, "provider_error");
  }
  in.ExpectBody();
  auto body = req.ReadBody();
  if (!body) return redirectAuthError(res, "sso_failed");
  auto form = FormFields(*body);
  samlsp::Expectation want{claims->RequestID, opts_.clock()};
  // Starts out as a failure, so a form with neither field falls through to the rejection below.
  Result<samlsp::Assertion> assertion = Fail(Code::kInvalid, "no SAMLResponse in the form");
  // A non-empty artifact takes precedence when both fields are present; an empty one is ignored
  // and SAMLResponse is tried.
  if (auto art = form.find("SAMLart"); art != form.end() && !art->second.empty()) {
    // The artifact is resolved at the IdP through the guarded client (10 s, capped
    // answer, the address guard unless the provider allows private networks).
    auto client = sso::ProviderHTTPClient(*provider, opts_.identity_ca_file);
    // The library calls this to send its SOAP request. It captures local variables by reference,
    // so it must not be kept beyond this handler. Any status but 200 is a failure here, while the
    // metadata fetch refuses only 400 and above.
    auto post = [&](const std::string& url, const std::string& soap) -> Result<std::string> {
      auto [dctx, cancel] = Context::WithTimeout(req.ctx, std::chrono::seconds(10));
      auto got = client.PostForResponse(dctx, url, soap, {{"Content-Type", "text/xml"}, {"Accept", "text/xml"}},
                                        kMaxArtifactResponse);
      cancel();
      if (!got) return Fail(got.error());
      if (got->truncated) return Fail(Code::kInvalid, "artifact response larger than 1 MiB");
      if (got->status != 200) return Fail(Code::kUnavailable, fmt::format("artifact resolution service returned HTTP {}", got->status));
      return std::move(got->body);
    };
    assertion = (*sp)->sp->ResolveArtifact(art->second, want, post);
  } else if (auto r = form.find("SAMLResponse"); r != form.end()) {
    assertion = (*sp)->sp->ValidateResponse(r->second, want);
  }
  // A response counts once: the request it answers and the assertion's ID are
  // recorded in the database, which every api process shares, and a second response
  // to either (a replay, even with the state cookie, through this process or another)
  // is refused. Without the record nobody is signed in.
  if (assertion) {
    // Recording follows validation, so a response that fails the checks does not use up the
    // request ID. An error here means the store could not answer, while false means the request or
    // the assertion was seen before.
    auto fresh = stores_.auth_providers.RecordSAMLAnswer(req.ctx, claims->RequestID, assertion->id, kSAMLStateLifetime);
    if (!fresh) {
      log_.Error("failed to record the answered saml request",
                 {logging::Err(fresh.error()), logging::String("provider", provider->Name)});
      return redirectAuthError(res, "internal_error");
    }
    // A replay becomes an ordinary rejection: the browser gets the same sso_failed as for a bad
    // signature, and only the log names the reason.
    if (!*fresh) assertion = Fail(Code::kInvalid, "the request was already answered (replayed response)");
  }
  if (!assertion) {
    log_.Warn("saml assertion rejected",
              {logging::String("provider", provider->Name), logging::String("detail", assertion.error().message())});
    return redirectAuthError(res, "sso_failed");
  }
  std::string group_attr = sso::Trimmed(sso::ConfigString(provider->Config, "group_attr"));
  ssoIdentity identity = samlIdentity(*assertion, group_attr);
  // The NameID is the subject the account is tied to, so a login without one stops here even
  // though the assertion itself was valid.
  if (identity.Subject.empty()) {
    log_.Warn("saml assertion has no NameID", {logging::String("provider", provider->Name)});
    return redirectAuthError(res, "sso_failed");
  }
  finishSSOLogin(res, req, *provider, identity);
}

// Reports each check instead of stopping at the first failure. The provider is const and nothing
// is stored, so a missing key pair is only announced and not generated.
std::vector<SignIn::providerTestCheck> IdentityHandler::testSAMLProvider(const Request& req,
                                                                  const store::AuthProvider& provider) {
  std::vector<providerTestCheck> out;
  if (auto base = externalBaseURL(req.ctx)) {
    out.push_back({"external_url", "External URL configured", "ok", *base});
  } else {
    out.push_back({"external_url", "External URL configured", "fail", base.error().message()});
  }
  std::string cert = sso::Trimmed(sso::ConfigString(provider.Config, "sp_certificate"));
  if (provider.Secret.empty() || cert.empty()) {
    out.push_back({"sp_keypair", "SP signing keypair", "ok", "will be generated on first use"});
  } else if (auto pair = parseSAMLKeypair(provider.Secret, cert)) {
    out.push_back({"sp_keypair", "SP signing keypair", "ok", ""});
  } else {
    out.push_back({"sp_keypair", "SP signing keypair", "fail", pair.error().message()});
  }
  // Goes past the cache, so with a metadata URL the test performs a real fetch and shows the
  // provider's present state.
  auto idp = samlIDPMetadata(req.ctx, provider);
  if (!idp || idp->entity_id.empty()) {
    out.push_back({"idp_metadata", "IdP metadata", "fail", idp ? "metadata has no entityID" : idp.error().message()});
    // The endpoint cannot be judged without metadata, yet it is still listed as skipped, so the
    // result has the same four entries on both paths.
    out.push_back({"sso_endpoint", "IdP SSO redirect binding", "skip", ""});
    return out;
  }
  out.push_back({"idp_metadata", "IdP metadata", "ok", idp->entity_id});
  std::string sso = samlRedirectSSO(*idp);
  if (sso.empty()) {
    out.push_back({"sso_endpoint", "IdP SSO redirect binding", "fail", "metadata offers no HTTP-Redirect SSO binding"});
  } else {
    out.push_back({"sso_endpoint", "IdP SSO redirect binding", "ok", sso});
  }
  return out;
}

}  // namespace lantix::api::handlers
