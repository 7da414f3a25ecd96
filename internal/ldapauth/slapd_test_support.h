// A real OpenLDAP server for tests (testdata/slapd.sh): started once per test
// program on loopback, with TLS from a CA of its own and the fixture entries.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <string>

#include "internal/ldapauth/ldapauth.h"
#include "internal/testutil/testutil.h"

namespace lantix::ldapauth::testing {

struct Slapd {
  std::string dir, script;
  int ldap_port = 0, ldaps_port = 0;

  std::string CAFile() const { return dir + "/tls/ca.pem"; }
  std::string LDAPURL() const { return "ldap://127.0.0.1:" + std::to_string(ldap_port); }
  std::string LDAPSURL() const { return "ldaps://127.0.0.1:" + std::to_string(ldaps_port); }

  // A configuration of the fixture directory over StartTLS with the service account;
  // the loopback server is reached only because the test allows private networks.
  DirectoryConfig Config() const {
    DirectoryConfig c;
    c.URL = LDAPURL();
    c.StartTLS = true;
    c.BindDN = "cn=svc,dc=example,dc=test";
    c.BindPassword = "svc-secret";
    c.BaseDN = "dc=example,dc=test";
    c.AllowPrivateNetwork = true;
    c.CAFile = CAFile();
    // Every refusal the tests provoke is immediate; the bound is only there so that a
    // hang fails, and is roomy enough for a TLS handshake on a loaded machine.
    c.Timeout = std::chrono::seconds(30);
    return c;
  }

  // Starts the server; the empty text on success, else why it could not.
  std::string Start() {
    if (testutil::CommandOutput("command -v slapd").empty() || testutil::CommandOutput("command -v ldapadd").empty())
      return "slapd and ldap-utils are not installed";
    dir = ::testing::TempDir() + "/slapd-" + std::to_string(getpid());
    script = testutil::SourceDir() + "/internal/ldapauth/testdata/slapd.sh";
    std::istringstream out(testutil::CommandOutput(script + " start " + dir + " " + std::to_string(getpid()) + " 2>" + dir + ".err"));
    out >> ldap_port >> ldaps_port;
    if (ldap_port <= 0 || ldaps_port <= 0) return "slapd did not start (see " + dir + ".err)";
    return "";
  }
  void Stop() {
    if (!dir.empty()) testutil::CommandOutput(script + " stop " + dir);
  }
};

}  // namespace lantix::ldapauth::testing

#define LANTIX_REQUIRE_SLAPD(slapd_ptr, why)                          \
  if (!(slapd_ptr)) {                                                 \
    LANTIX_MISSING_PEER() << (why);                                   \
  }
