/*
 * Checks the destination list through its public interface: the default list, a list mixing every
 * kind of host, and texts that must be refused. The first two tests run tables of server name,
 * resolved address and port through Admits, with Addr building the socket address. The last
 * compares the start of each error message with the entry and reason expected.
 */
#include "internal/mail/destinations.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <string>
#include <vector>

namespace lantix::mail {
namespace {

sockaddr_storage Addr(const std::string& ip) {
  sockaddr_storage ss{};
  if (ip.find(':') == std::string::npos) {
    auto* in = reinterpret_cast<sockaddr_in*>(&ss);
    in->sin_family = AF_INET;
    inet_pton(AF_INET, ip.c_str(), &in->sin_addr);
  } else {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
    in6->sin6_family = AF_INET6;
    inet_pton(AF_INET6, ip.c_str(), &in6->sin6_addr);
  }
  return ss;
}

TEST(Destinations, TheDefaultAdmitsTheMailPortsOnAnyHost) {
  Destinations d;
  EXPECT_EQ(d.Entries(), (std::vector<std::string>{"*:25", "*:465", "*:587"}));
  struct Case {
    const char* host;
    const char* ip;
    int port;
    bool admitted;
  } cases[] = {
      {"127.0.0.1", "127.0.0.1", 25, true},   {"relay", "10.0.0.5", 587, true},  {"::1", "::1", 465, true},
      {"127.0.0.1", "127.0.0.1", 4222, false}, {"127.0.0.1", "127.0.0.1", 5432, false},
      {"host", "10.0.0.5", 22, false},        {"host", "10.0.0.5", 2525, false},
  };
  for (const auto& c : cases) {
    auto ss = Addr(c.ip);
    EXPECT_EQ(d.Admits(c.host, reinterpret_cast<const sockaddr*>(&ss), c.port), c.admitted) << c.ip << ":" << c.port;
    // Both answers agree here only because every default entry has "*" as its host; with a
    // narrower host, a port can be admitted while the address is not.
    EXPECT_EQ(d.AdmitsPort(c.port), c.admitted) << c.port;
  }
}

TEST(Destinations, EntriesByAddressPrefixAndName) {
  auto d = Destinations::Parse({"127.0.0.1:2525", "10.0.0.0/8:587", "[::1]:2526", "[fd00::/8]:*", "Relay.Example.org:2587",
                                "[::ffff:192.168.0.0/112]:26"});
  // Stops the test on failure, since d is dereferenced from here on.
  ASSERT_TRUE(d) << d.error().message();
  struct Case {
    const char* host;  // the channel's server name
    const char* ip;    // an address it resolved to
    int port;
    bool admitted;
  } cases[] = {
      {"127.0.0.1", "127.0.0.1", 2525, true},
      {"localhost", "127.0.0.1", 2525, true},            // by the address the name resolves to
      {"127.0.0.1", "::ffff:127.0.0.1", 2525, true},     // a mapped address counts as IPv4
      {"127.0.0.1", "127.0.0.1", 25, false},             // no default once the list is given
      {"127.0.0.2", "127.0.0.2", 2525, false},
      {"mx", "10.200.0.1", 587, true},
      {"mx", "11.0.0.1", 587, false},
      {"::1", "::1", 2526, true},
      {"::1", "::1", 2525, false},
      {"fd12::5", "fd12::5", 4222, true},                // any port
      {"relay.example.org", "203.0.113.9", 2587, true},  // by name, whatever it resolves to
      {"RELAY.example.ORG", "203.0.113.9", 2587, true},
      {"other.example.org", "203.0.113.9", 2587, false},
      {"relay.example.org", "203.0.113.9", 25, false},
      {"192.168.3.4", "192.168.3.4", 26, true},          // a mapped prefix reads as IPv4
  };
  for (const auto& c : cases) {
    auto ss = Addr(c.ip);
    EXPECT_EQ(d->Admits(c.host, reinterpret_cast<const sockaddr*>(&ss), c.port), c.admitted)
        << c.host << " " << c.ip << ":" << c.port;
  }
  // The other entries name 2525, 587, 2526, 2587 and 26, so only the any-port entry can admit
  // 4222, and no address is consulted.
  EXPECT_TRUE(d->AdmitsPort(4222));  // through [fd00::/8]:*
}

TEST(Destinations, BadEntriesAreRefusedByName) {
  struct Case {
    const char* entry;
    const char* reason;
  } cases[] = {
      {"relay.example.org", "has no port"},
      {"*:0", "has no port from 1 to 65535 or *"},
      {"*:65536", "has no port from 1 to 65535 or *"},
      {"*:smtp", "has no port from 1 to 65535 or *"},
      {"::1:25", "needs brackets around an IPv6 host"},
      {"[127.0.0.1]:25", "has no IPv6 address or prefix in its brackets"},
      {"[::1/129]:25", "has no IPv6 address or prefix in its brackets"},
      {"10.0.0.0/33:25", "has no host: *, an address, a prefix or a host name"},
      {"127.1:25", "has no host: *, an address, a prefix or a host name"},
      {":25", "has no host: *, an address, a prefix or a host name"},
      {"bad host:25", "has no host: *, an address, a prefix or a host name"},
  };
  // The last four cases fall through every host form: 33 bits exceed an IPv4 address and the slash
  // rules out a name, "127.1" is only digits and dots, ":25" has an empty host, and a space is no
  // host name character.
  for (const auto& c : cases) {
    // A readable entry comes first, so the error must name the second one and not just the start
    // of the list.
    auto d = Destinations::Parse({"*:25", c.entry});
    ASSERT_FALSE(d) << c.entry;
    // rfind with position 0 can match only at the start, so this is a prefix test; the hint about
    // the format that follows the reason is left unchecked.
    EXPECT_EQ(d.error().message().rfind(std::string("\"") + c.entry + "\" " + c.reason, 0), 0u)
        << c.entry << ": " << d.error().message();
  }
}

}  // namespace
}  // namespace lantix::mail
