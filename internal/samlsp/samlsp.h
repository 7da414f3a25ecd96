// A SAML 2.0 service provider over Lasso (signatures and decryption by xmlsec):
// the authentication request for the HTTP-Redirect binding, and the checks of a
// response received with the HTTP-POST binding (or fetched with an artifact) that
// answers one request this service provider sent.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/time.h"

namespace lantix::samlsp {

inline constexpr std::string_view kRedirectBinding = "urn:oasis:names:tc:SAML:2.0:bindings:HTTP-Redirect";
inline constexpr std::string_view kPOSTBinding = "urn:oasis:names:tc:SAML:2.0:bindings:HTTP-POST";
inline constexpr std::string_view kArtifactBinding = "urn:oasis:names:tc:SAML:2.0:bindings:HTTP-Artifact";
inline constexpr std::string_view kSOAPBinding = "urn:oasis:names:tc:SAML:2.0:bindings:SOAP";

struct Attribute {
  std::string name, friendly_name;
  std::vector<std::string> values;  // the value texts, in order (empty ones too)
};

// What a verified assertion says about its subject.
struct Assertion {
  std::string id, issuer;
  std::string name_id, name_id_format;  // empty when the subject has no NameID
  std::vector<Attribute> attributes;    // of every attribute statement, in document order
};

struct Settings {
  std::string entity_id;    // ours: the metadata URL
  std::string acs_url;      // where responses are posted
  std::string sp_metadata;  // our metadata document
  std::string key_pem, cert_pem;
  std::string idp_metadata;  // the identity provider's entity descriptor
};

// What a response must answer.
struct Expectation {
  std::string request_id;  // the ID of the request it answers (InResponseTo)
  Time now;
};

// "id-" followed by 40 hexadecimal digits of 20 random bytes.
Result<std::string> NewMessageID();

// The HTTP-Redirect encoding of a request document: DEFLATE (level 9, raw), then
// standard base64 (not yet query-escaped).
Result<std::string> DeflateBase64(std::string_view xml);

// An unsigned AuthnRequest asking for the HTTP-POST response binding and a
// transient name ID that the IdP may create.
std::string AuthnRequestXML(const std::string& id, Time issue_instant, const std::string& destination,
                            const std::string& acs_url, const std::string& issuer);

class ServiceProvider {
 public:
  static Result<std::shared_ptr<ServiceProvider>> New(const Settings& settings);
  ~ServiceProvider();
  ServiceProvider(const ServiceProvider&) = delete;
  ServiceProvider& operator=(const ServiceProvider&) = delete;

  const Settings& settings() const { return settings_; }
  const std::string& IdPEntityID() const { return idp_entity_id_; }

  // Checks a base64 SAMLResponse; the error's message says why it was refused.
  Result<Assertion> ValidateResponse(std::string_view saml_response, const Expectation& want) const;

  // Posts the body (SOAP) to the URL and gives the answer's body.
  using SOAPPoster = std::function<Result<std::string>(const std::string& url, const std::string& body)>;
  // Resolves an artifact at the IdP's SOAP artifact resolution service with an
  // unsigned ArtifactResolve, and checks the response it carries like a posted one.
  Result<Assertion> ResolveArtifact(const std::string& artifact, const Expectation& want,
                                    const SOAPPoster& post) const;

 private:
  struct Impl;
  explicit ServiceProvider(Settings settings);
  Settings settings_;
  std::string idp_entity_id_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace lantix::samlsp
