// Lists of an answer that grow with the pairs or paths of a network (the device pairs
// a change moves, the hops of every path) are bounded: the answer lists the first
// records in the list's own order, up to a number of records or of encoded bytes,
// whichever comes first, and says how many there were in all and that the list was
// cut. What is kept while such a list is made follows the bound too: a record past it
// costs its count, not its record.
#pragma once

#include <algorithm>
#include <cstddef>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lantix {

struct ListBound {
  size_t items = 2000;
  size_t bytes = size_t{8} << 20;  // of the records' JSON text
};

// The JSON text of one record as the API writes it (the HTML-sensitive characters
// escaped), so that its length is what it adds to the answer.
std::string EncodeAnswerRecord(const nlohmann::ordered_json& v);
// `text` (JSON) with '<', '>' and '&' written as \u escapes, appended to `out`.
void AppendEscapedJSON(std::string& out, std::string_view text);

// The records of the smallest keys among those offered in any order, within a bound:
// the longest run, in key order, whose count and encoded bytes stay within it. Ask
// `wants` before building a record, so that records past the bound are never built.
template <class Key, class Rec>
class FirstWithin {
 public:
  struct Entry {
    Key key;
    Rec rec;
    std::string text;
    size_t bytes = 0;  // the text's length (also when the text is not kept)
  };

  explicit FirstWithin(ListBound bound = {}) : bound_(bound) {}

  bool wants(const Key& k) const {
    if (bound_.items == 0) return false;
    // Once a record was left out, none after it belongs to the run.
    if (cut_ && !(k < *cut_)) return false;
    if (heap_.empty()) return true;
    if (k < heap_.front().key) return true;
    return heap_.size() < bound_.items && bytes_ < bound_.bytes;
  }

  void add(Key k, Rec r, std::string text) {
    const size_t n = text.size();
    place(Entry{std::move(k), std::move(r), std::move(text), n});
  }
  // Only which keys are kept, from the length of each one's text: for keepers that
  // would otherwise hold many records of which only the first few are answered, and
  // whose records can be built again for the keys that stay.
  void addSized(Key k, Rec r, size_t bytes) { place(Entry{std::move(k), std::move(r), {}, bytes}); }

  // Another keeper's records (a worker's, of keys of its own) offered to this one. What
  // it left out is left out here too: the run over all keys cannot reach past it, so
  // the records this keeper already holds from that key on go as well.
  void merge(FirstWithin&& other) {
    if (other.cut_) {
      cutAt(std::move(*other.cut_));
      while (!heap_.empty() && !(heap_.front().key < *cut_)) {
        std::pop_heap(heap_.begin(), heap_.end(), byKey);
        bytes_ -= heap_.back().bytes;
        heap_.pop_back();
      }
    }
    for (auto& e : other.heap_) place(std::move(e));
    other.heap_.clear();
    other.bytes_ = 0;
    other.cut_.reset();
  }

  size_t size() const { return heap_.size(); }

  // The kept records in key order; the keeper is left empty.
  std::vector<Entry> take() {
    std::sort_heap(heap_.begin(), heap_.end(), byKey);
    bytes_ = 0;
    cut_.reset();
    return std::exchange(heap_, {});
  }

 private:
  static bool byKey(const Entry& a, const Entry& b) { return a.key < b.key; }
  void place(Entry e) {
    if (!wants(e.key)) return;
    bytes_ += e.bytes;
    heap_.push_back(std::move(e));
    std::push_heap(heap_.begin(), heap_.end(), byKey);
    while (!heap_.empty() && (heap_.size() > bound_.items || bytes_ > bound_.bytes)) {
      std::pop_heap(heap_.begin(), heap_.end(), byKey);
      bytes_ -= heap_.back().bytes;
      cutAt(std::move(heap_.back().key));
      heap_.pop_back();
    }
  }
  void cutAt(Key k) {
    if (!cut_ || k < *cut_) cut_ = std::move(k);
  }
  ListBound bound_;
  std::optional<Key> cut_;  // the smallest key left out
  std::vector<Entry> heap_;  // a max-heap by key: the first to go is the last in order
  size_t bytes_ = 0;
};

}  // namespace lantix
