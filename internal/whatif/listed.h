// The lists of an evaluation's answer that grow with the network or its BGP tables
// (traffic rows, hot-potato moves) are cut as every such list is: the first records
// in the list's own order within the answer's bound, with their total and whether the
// list was cut. Only the answer is cut; what the analyses read stays whole.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <vector>

#include "internal/base/answer_list.h"

namespace lantix::whatif {

struct ListedJSON {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  size_t total = 0;
  bool truncated = false;
};

// `items` already in the answer's order; a record past the bound is never encoded.
template <class T>
ListedJSON listWithin(const std::vector<T>& items, ListBound bound = {}) {
  ListedJSON out;
  out.total = items.size();
  FirstWithin<size_t, nlohmann::ordered_json> keep(bound);
  for (size_t i = 0; i < items.size() && keep.wants(i); ++i) {
    nlohmann::ordered_json j = items[i];
    const size_t bytes = EncodeAnswerRecord(j).size();
    keep.addSized(i, std::move(j), bytes);
  }
  for (auto& e : keep.take()) out.list.push_back(std::move(e.rec));
  out.truncated = out.list.size() < out.total;
  return out;
}

}  // namespace lantix::whatif
