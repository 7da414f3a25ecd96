/*
 * Runs RemotePort over a table of neighbour records against one shared set of names and texts for
 * device r2, covering name hits, text hits, ambiguous texts and the fallback to the caller's
 * value.
 */
#include "internal/store/l2.h"

#include <gtest/gtest.h>

namespace lantix::store {
namespace {

// The far port of a record, named as the far device names it, from each form agents
// announce a port in.
TEST(L2PortNames, NamesTheFarPortAsTheFarDeviceDoes) {
  L2PortNames names;
  names.AddName("r2", "eth1");
  names.AddName("r2", "eth2");
  names.AddText("r2", "uplink", "eth2");
  // Two ports under one text make it ambiguous: the lookup then finds two entries for "spare" and
  // hands back the MAC address it was given.
  names.AddText("r2", "spare", "eth3");
  names.AddText("r2", "spare", "eth4");
  names.AddText("r2", "eth1", "eth5");  // a description that reads as another port's name
  // `first` equals the port ID in all cases but the one for the caller's choice: there port ID
  // "eth1" is a known name too, so "eth2" comes back only if `first` is tried before it.
  struct Case {
    const char* name;
    std::optional<std::string> remote;
    std::string port_id, descr, first, want;
  } cases[] = {
      {"lldpd: the MAC address, the name as description", "r2", "02:5e:00:00:02:01", "eth1", "02:5e:00:00:02:01",
       "eth1"},
      {"lldpd with an alias: the name, the alias as description", "r2", "eth2", "uplink", "eth2", "eth2"},
      {"only the description leads to the port", "r2", "02:5e:00:00:02:02", "uplink", "02:5e:00:00:02:02", "eth2"},
      {"the caller's own choice goes first", "r2", "eth1", "eth2", "eth2", "eth2"},
      {"a text two ports share names neither", "r2", "02:5e:00:00:02:03", "spare", "02:5e:00:00:02:03",
       "02:5e:00:00:02:03"},
      {"a port's own name goes before another port's text", "r2", "02:5e:00:00:02:05", "eth1", "02:5e:00:00:02:05",
       "eth1"},
      {"a port the far device is not known by", "r2", "Gi0/7", "", "Gi0/7", "Gi0/7"},
      {"a far device without names", "r9", "02:5e:00:00:09:01", "eth1", "02:5e:00:00:09:01", "02:5e:00:00:09:01"},
      {"a record without a far device", std::nullopt, "02:5e:00:00:02:01", "eth1", "02:5e:00:00:02:01",
       "02:5e:00:00:02:01"},
  };
  // The local end is filled in but plays no part in the lookup; the case name is printed on a
  // mismatch.
  for (const auto& c : cases) {
    L2Neighbor nb;
    nb.LocalDeviceID = "r1";
    nb.LocalPortName = "eth1";
    nb.RemoteDeviceID = c.remote;
    nb.RemotePortID = c.port_id;
    nb.RemotePortDescr = c.descr;
    EXPECT_EQ(names.RemotePort(nb, c.first), c.want) << c.name;
  }
}

}  // namespace
}  // namespace lantix::store
