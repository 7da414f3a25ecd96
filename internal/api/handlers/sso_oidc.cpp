// OIDC providers: the outbound client toward them (guarded unless the provider
// allows private networks), cached discovery, and the provider test with its
// key-set fetch.
#include <fmt/format.h>

#include <algorithm>

#include "internal/api/handlers/handler.h"
#include "internal/urlsafe/urlsafe.h"

namespace lantix::api::handlers {

namespace {

constexpr size_t kMaxProviderDocument = 1 << 20;  // 1 MiB: discovery documents and key sets

std::string ConfigString(const nlohmann::json& config, const char* key) {
  if (!config.is_object()) return "";
  auto it = config.find(key);
  return it != config.end() && it->is_string() ? it->get<std::string>() : "";
}

std::string Trimmed(std::string s) {
  size_t b = s.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t\r\n\v\f");
  return s.substr(b, e - b + 1);
}

bool ConfigTrue(const nlohmann::json& config, const char* key) {
  if (!config.is_object()) return false;
  auto it = config.find(key);
  if (it == config.end()) return false;
  if (it->is_boolean()) return it->get<bool>();
  if (!it->is_string()) return false;
  std::string t = Trimmed(it->get<std::string>());
  std::transform(t.begin(), t.end(), t.begin(), [](unsigned char c) { return std::tolower(c); });
  return t == "true";
}

}  // namespace

namespace {

// A fresh client per call: 10 s per request, the address guard unless the
// provider allows private networks, the deployment's extra CA when set.
urlsafe::SafeHTTPClient oidcHTTPClient(const store::AuthProvider& provider, const std::string& ca_file) {
  urlsafe::SafeHTTPClient c;
  c.SetAllowPrivateNetwork(ConfigTrue(provider.Config, "allow_private_network"));
  if (!ca_file.empty()) c.SetCAFile(ca_file);
  return c;
}

}  // namespace

Result<Handler::oidcDiscovered> Handler::oidcDiscover(const store::AuthProvider& provider) {
  {
    std::lock_guard lock(oidc_mu_);
    if (auto it = oidc_cache_.find(provider.ID); it != oidc_cache_.end() && it->second.updatedAt == provider.UpdatedAt)
      return it->second.provider;
  }
  std::string issuer = Trimmed(ConfigString(provider.Config, "issuer"));
  if (issuer.empty()) return Fail(Code::kInvalid, fmt::format("provider {} has no issuer configured", provider.Name));
  auto fail = [&](const std::string& why) {
    return Fail(Code::kUnavailable, fmt::format("oidc discovery for {}: {}", provider.Name, why));
  };
  std::string base = issuer;
  while (!base.empty() && base.back() == '/') base.pop_back();
  auto client = oidcHTTPClient(provider, opts_.identity_ca_file);
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::seconds(10));
  auto got = client.Get(ctx, base + "/.well-known/openid-configuration", {{"Accept", "application/json"}},
                        kMaxProviderDocument);
  cancel();
  if (!got) return fail(got.error().message());
  if (got->status != 200) return fail(fmt::format("discovery endpoint returned HTTP {}", got->status));
  if (got->truncated) return fail("discovery document larger than 1 MiB");
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(got->body);
  } catch (const std::exception& e) {
    return fail(fmt::format("discovery document is not valid JSON: {}", e.what()));
  }
  if (!doc.is_object()) return fail("discovery document is not a JSON object");
  oidcDiscovered d;
  d.issuer = ConfigString(doc, "issuer");
  if (d.issuer != issuer)
    return fail(fmt::format("issuer did not match the issuer returned by provider, expected \"{}\" got \"{}\"",
                            issuer, d.issuer));
  d.authorization_endpoint = ConfigString(doc, "authorization_endpoint");
  d.device_authorization_endpoint = ConfigString(doc, "device_authorization_endpoint");
  d.token_endpoint = ConfigString(doc, "token_endpoint");
  d.userinfo_endpoint = ConfigString(doc, "userinfo_endpoint");
  d.jwks_uri = ConfigString(doc, "jwks_uri");
  std::lock_guard lock(oidc_mu_);
  oidc_cache_[provider.ID] = {d, provider.UpdatedAt};
  return d;
}

Result<std::string> Handler::fetchJWKS(const store::AuthProvider& provider, const std::string& address) {
  auto parsed_host = urlsafe::URLHost(address);
  if (parsed_host.empty()) return Fail(Code::kInvalid, "invalid jwks_uri: no host");
  auto client = oidcHTTPClient(provider, opts_.identity_ca_file);
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::seconds(10));
  auto got = client.Get(ctx, address, {{"Accept", "application/json"}}, kMaxProviderDocument);
  cancel();
  if (!got) {
    if (got.error().code() == Code::kInvalid) return Fail(Code::kInvalid, "invalid jwks_uri: " + got.error().message());
    return Fail(got.error().code(), "fetch jwks: " + got.error().message());
  }
  if (got->status != 200) return Fail(Code::kUnavailable, fmt::format("jwks endpoint returned HTTP {}", got->status));
  try {
    nlohmann::json doc = nlohmann::json::parse(got->body);  // a cut body does not parse
    if (!doc.is_object() || !doc.contains("keys") || !doc["keys"].is_array())
      return Fail(Code::kInvalid, "jwks is not valid JSON: no keys list");
    return fmt::format("{} key(s) at {}", doc["keys"].size(), address);
  } catch (const std::exception& e) {
    return Fail(Code::kInvalid, fmt::format("jwks is not valid JSON: {}", e.what()));
  }
}

std::vector<Handler::providerTestCheck> Handler::testOIDCProvider(const store::AuthProvider& provider) {
  std::vector<providerTestCheck> out;
  std::string issuer = Trimmed(ConfigString(provider.Config, "issuer"));
  if (issuer.empty()) {
    out.push_back({"tls", "Issuer uses HTTPS", "fail", "no issuer configured"});
  } else if (issuer.rfind("https://", 0) == 0) {
    out.push_back({"tls", "Issuer uses HTTPS", "ok", ""});
  } else {
    out.push_back({"tls", "Issuer uses HTTPS", "fail", "issuer is not an https:// URL"});
  }
  {
    std::lock_guard lock(oidc_mu_);
    oidc_cache_.erase(provider.ID);
  }
  auto d = oidcDiscover(provider);
  if (!d) {
    out.push_back({"discovery", "OIDC discovery document", "fail", d.error().message()});
    out.push_back({"jwks", "JWKS reachable", "skip", ""});
    return out;
  }
  out.push_back({"discovery", "OIDC discovery document", "ok", "issuer " + issuer});
  if (d->jwks_uri.empty()) {
    out.push_back({"jwks", "JWKS reachable", "fail", "discovery document has no jwks_uri"});
    return out;
  }
  auto keys = fetchJWKS(provider, d->jwks_uri);
  if (!keys) {
    out.push_back({"jwks", "JWKS reachable", "fail", keys.error().message()});
  } else {
    out.push_back({"jwks", "JWKS reachable", "ok", *keys});
  }
  return out;
}

}  // namespace lantix::api::handlers
