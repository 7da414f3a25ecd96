// The stored graph of a topology snapshot row written as JSON text directly, without
// building a document first: an area's record runs to megabytes, and a document of
// its hundreds of thousands of values cost more than the insert itself.
#pragma once

#include <string>

#include "internal/base/context.h"
#include "internal/store/topology.h"

namespace lantix::store {

// The order of each object's members in the text.
enum class GraphKeyOrder {
  kFields,  // field order, as the to_json form writes them
  // The order a JSONB object keeps its keys in (shorter first, then byte-wise): the
  // server finds each object's keys already sorted, and its parse of an area's record
  // of thousands of routers costs about a quarter less.
  kStored,
};

// Appends `graph` to `out` as one compact JSON object: the same bytes as the compact
// dump of its to_json form (keys in field order, the same fields left out when empty,
// texts escaped alike, non-ASCII kept as UTF-8), or with kStored the same members
// with each object's keys in stored order. Returns false when a text is not valid
// UTF-8; `out` then holds a partial document, and the caller encodes through to_json
// to get that form's error. The record's helper threads work for the request of `ctx`
// and stop when it ends; the answer is then false too (ctx.Err() tells the two apart).
bool AppendGraphJSON(std::string& out, const TopologyGraph& graph, GraphKeyOrder order = GraphKeyOrder::kFields,
                     const Context& ctx = Context::Background());

}  // namespace lantix::store
