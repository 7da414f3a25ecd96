// The numbered hand-off of a BMP session's RIB stream from the BMP server to the
// engine, over plain publish/subscribe.
//
// Every RIB batch and sync event of a session leads with two keys,
// {"flow_session":S,"flow_seq":N,...}: S names the session (random, never 0) and N
// counts its items from 1 without a hole. The engine grants credit on
// "lantix.bmp.credit" — every item up to `flow_seq` is taken (its work is done, or
// queued behind the store's back-pressure) — and the BMP server keeps at most a window
// of items outstanding, so that a slow engine slows the stream instead of losing
// it. A probe on "lantix.bgp.probe" (behind the batches, on the engine's BGP
// subscription, so in their order) names the last item sent: an engine that misses
// any answers with "gap", and the BMP server then resets the session, the loss
// counted and logged. A credit or probe with session 0 is a greeting: an engine
// answers every probe 0 with a credit 0, and the BMP server holds sessions to their
// window once it has heard an engine.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace lantix::bus {

struct BGPFlowCredit {
  std::string Engine;    // "engine": the granting engine's instance
  uint64_t Session = 0;  // "flow_session": 0 for a greeting
  uint64_t Seq = 0;      // "flow_seq": every item up to this one is taken
  bool Gap = false;      // "gap": an item up to Seq never arrived
};

struct BGPFlowProbe {
  uint64_t Session = 0;  // "flow_session": 0 asks engines to greet
  uint64_t Seq = 0;      // "flow_seq": the last item sent
};

// `{"flow_session":S,"flow_seq":N,` — put in place of the leading "{" of an object.
std::string FlowPrefix(uint64_t session, uint64_t seq);
// The two keys when `data` leads with them, as FlowPrefix writes them.
std::optional<BGPFlowProbe> ReadFlowPrefix(std::string_view data);

std::string EncodeFlowCredit(const BGPFlowCredit& c);
std::optional<BGPFlowCredit> DecodeFlowCredit(std::string_view data);
std::string EncodeFlowProbe(const BGPFlowProbe& p);
std::optional<BGPFlowProbe> DecodeFlowProbe(std::string_view data);

}  // namespace lantix::bus
