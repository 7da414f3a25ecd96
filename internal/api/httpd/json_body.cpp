#include "internal/api/httpd/json_body.h"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <vector>

#include "internal/base/json_depth.h"

namespace lantix::api::httpd {

namespace {
bool HasNUL(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// Depth is bounded before this runs, so the walk's own stack stays small.
bool AnyNUL(const nlohmann::ordered_json& v) {
  std::vector<const nlohmann::ordered_json*> todo{&v};
  while (!todo.empty()) {
    const nlohmann::ordered_json* j = todo.back();
    todo.pop_back();
    if (j->is_string()) {
      if (HasNUL(j->get_ref<const std::string&>())) return true;
    } else if (j->is_object()) {
      for (auto it = j->begin(); it != j->end(); ++it) {
        if (HasNUL(it.key())) return true;
        todo.push_back(&it.value());
      }
    } else if (j->is_array()) {
      for (const auto& e : *j) todo.push_back(&e);
    }
  }
  return false;
}
}  // namespace

BodyFault ReadJSONText(std::string_view text, nlohmann::ordered_json& out, bool allow_empty) {
  if (allow_empty && text.find_first_not_of(" \t\r\n") == std::string_view::npos) {
    out = nlohmann::ordered_json::object();
    return BodyFault::kNone;
  }
  if (!JSONDepthWithin(text)) return BodyFault::kTooDeep;
  // The parser checks UTF-8 itself; invalid text is an exception, never a value.
  out = nlohmann::ordered_json::parse(text, nullptr, false);
  if (out.is_discarded()) {
    out = nullptr;
    return BodyFault::kNotJSON;
  }
  if (!out.is_object()) return BodyFault::kNotObject;
  if (AnyNUL(out)) return BodyFault::kNULText;
  return BodyFault::kNone;
}

BodyFault ReadJSONBody(const Request& req, nlohmann::ordered_json& out, bool allow_empty) {
  if (req.parsed_body) {
    // The screen parsed and judged this body already (every rule below held).
    out = std::move(*req.parsed_body);
    req.parsed_body.reset();
    return BodyFault::kNone;
  }
  auto body = req.ReadBody();
  if (!body) return BodyFault::kTooLarge;
  return ReadJSONText(*body, out, allow_empty);
}

int BodyFaultStatus(BodyFault f) {
  switch (f) {
    case BodyFault::kNone: return 200;
    case BodyFault::kTooLarge: return 413;
    default: return 400;
  }
}

std::string_view BodyFaultMessage(BodyFault f, std::string_view not_json) {
  switch (f) {
    case BodyFault::kNone: return "";
    case BodyFault::kTooLarge: return "request body too large";
    case BodyFault::kTooDeep: return kJSONTooDeep;
    case BodyFault::kNULText: return kNULTextMessage;
    case BodyFault::kTooManyItems: return "JSON array holds too many items";
    case BodyFault::kNotJSON:
    case BodyFault::kNotObject: break;
  }
  return not_json;
}

Middleware RefuseDeepJSON() {
  return [](Handler next) -> Handler {
    return [next = std::move(next)](Request& req, Response& res) {
      if (IsJSONMediaType(req.Header("Content-Type"))) {
        if (auto body = req.ReadBody(); body && !JSONDepthWithin(*body)) {
          JSONError(res, 400, kJSONTooDeep);
          return;
        }
      }
      next(req, res);
    };
  };
}

namespace {

using Node = ArrayBounds::Node;
using ojson = nlohmann::ordered_json;

// Lays what `schema` says of arrays over `node`. Declarations are the program's own
// text, so their depth needs no bound beyond the JSON depth the parse already keeps.
void Gather(const ojson& schema, Node& node) {
  if (!schema.is_object()) return;
  for (const char* alternatives : {"oneOf", "anyOf", "allOf"}) {
    if (auto it = schema.find(alternatives); it != schema.end() && it->is_array())
      for (const auto& alt : *it) Gather(alt, node);
  }
  auto type = schema.find("type");
  bool array = schema.contains("items") || (type != schema.end() && type->is_string() && *type == "array");
  if (type != schema.end() && type->is_array())
    array = array || std::find(type->begin(), type->end(), "array") != type->end();
  if (array) {
    std::optional<int64_t> bound;
    if (auto m = schema.find("maxItems"); m != schema.end() && m->is_number_integer()) bound = m->get<int64_t>();
    // Laid over an earlier alternative: an unbounded one leaves the array unbounded,
    // else the larger bound holds, so no alternative's valid body is refused.
    if (!node.array) node.max_items = bound;
    else if (!bound || !node.max_items) node.max_items.reset();
    else node.max_items = std::max(*node.max_items, *bound);
    node.array = true;
    if (auto items = schema.find("items"); items != schema.end()) {
      if (!node.items) node.items = std::make_unique<Node>();
      Gather(*items, *node.items);
    }
  }
  if (auto props = schema.find("properties"); props != schema.end() && props->is_object())
    for (const auto& [name, sub] : props->items()) Gather(sub, node.properties[name]);
  if (auto extra = schema.find("additionalProperties"); extra != schema.end() && extra->is_object()) {
    if (!node.additional) node.additional = std::make_unique<Node>();
    Gather(*extra, *node.additional);
  }
}

// Drops what leads to no array; false when nothing of `node` does.
bool Prune(Node& node) {
  for (auto it = node.properties.begin(); it != node.properties.end();)
    it = Prune(it->second) ? std::next(it) : node.properties.erase(it);
  if (node.additional && !Prune(*node.additional)) node.additional.reset();
  if (node.items && !Prune(*node.items)) node.items.reset();
  return node.array || !node.properties.empty() || node.additional || node.items;
}

void List(const Node& node, const std::string& at, std::vector<std::pair<std::string, int64_t>>& out) {
  if (node.array) out.emplace_back(at, node.max_items.value_or(-1));
  for (const auto& [name, sub] : node.properties) List(sub, at.empty() ? name : at + "." + name, out);
  if (node.additional) List(*node.additional, at + ".*", out);
  if (node.items) List(*node.items, at + "[]", out);
}

// Builds the value as nlohmann's own DOM reader does (a repeated member keeps its first
// place and its last value), holding each array to its bound as its items arrive. With
// `root` null it only counts, for a handler that parses the text itself.
class BoundedReader {
 public:
  BoundedReader(ojson* root, const Node& schema, TooManyItemsWording wording)
      : root_(root), schema_(&schema), wording_(wording) {}

  bool null() { return Put(nullptr); }
  bool boolean(bool v) { return Put(v); }
  bool number_integer(ojson::number_integer_t v) { return Put(v); }
  bool number_unsigned(ojson::number_unsigned_t v) { return Put(v); }
  bool number_float(ojson::number_float_t v, const ojson::string_t&) { return Put(v); }
  bool string(ojson::string_t& v) {
    nul_ = nul_ || HasNUL(v);
    return Put(std::move(v));
  }
  bool binary(ojson::binary_t&) { return false; }  // JSON text holds none
  bool start_object(std::size_t) { return Open(false); }
  bool key(ojson::string_t& k) {
    nul_ = nul_ || HasNUL(k);
    stack_.back().key = std::move(k);
    return true;
  }
  bool end_object() { return Close(); }
  bool start_array(std::size_t) { return Open(true); }
  bool end_array() { return Close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

  bool nul() const { return nul_; }
  const std::string& why() const { return why_; }

 private:
  struct Frame {
    ojson* value;  // null when only counting
    bool array;
    const Node* schema;  // null: nothing below is bounded
    size_t items = 0;
    std::string key{};
    bool over = false;  // past its bound, counted on to its end (only counting)
  };

  // Takes the next value where it belongs (the schema it is read by in `next_`); false
  // past a bound.
  bool Put(ojson&& v) {
    next_ = Slot{};
    if (stack_.empty()) {
      if (root_) *root_ = std::move(v);
      next_ = Slot{root_, schema_};
      return true;
    }
    Frame& top = stack_.back();
    if (top.array) {
      ++top.items;
      if (top.schema && top.schema->max_items && top.items > static_cast<uint64_t>(*top.schema->max_items)) {
        if (root_ == nullptr && wording_ != nullptr) {
          // Counted on to the array's end, so that the refusal tells how many were sent.
          top.over = true;
          return true;
        }
        why_ = Refusal(top.items, *top.schema->max_items);
        return false;
      }
      if (top.schema) next_.schema = top.schema->items.get();
      if (top.value) {
        top.value->push_back(std::move(v));
        next_.value = &top.value->back();
      }
      return true;
    }
    if (top.schema) {
      if (auto it = top.schema->properties.find(top.key); it != top.schema->properties.end())
        next_.schema = &it->second;
      else
        next_.schema = top.schema->additional.get();
    }
    if (top.value) {
      ojson& slot = (*top.value)[top.key];
      slot = std::move(v);
      next_.value = &slot;
    }
    return true;
  }
  bool Open(bool array) {
    if (!Put(array ? ojson::array() : ojson::object())) return false;
    stack_.push_back(Frame{next_.value, array, next_.schema});
    return true;
  }
  bool Close() {
    if (stack_.back().over) {
      why_ = Refusal(stack_.back().items, *stack_.back().schema->max_items);
      return false;
    }
    stack_.pop_back();
    return true;
  }
  std::string Refusal(uint64_t sent, int64_t bound) const {
    return wording_ != nullptr ? wording_(Member(), sent, bound) : fmt::format("{}: at most {} items", Member(), bound);
  }
  // The member of the array on top, as "links[3].srlg_ids" ("body" for the body itself).
  std::string Member() const {
    std::string out;
    for (size_t i = 1; i < stack_.size(); ++i) {
      const Frame& parent = stack_[i - 1];
      if (parent.array) out += fmt::format("[{}]", parent.items - 1);
      else out += (out.empty() ? "" : ".") + parent.key;
    }
    return out.empty() ? "body" : out;
  }

  struct Slot {
    ojson* value = nullptr;
    const Node* schema = nullptr;
  };
  ojson* root_;
  const Node* schema_;
  TooManyItemsWording wording_;
  Slot next_;
  std::vector<Frame> stack_;
  bool nul_ = false;
  std::string why_;
};

}  // namespace

std::shared_ptr<const ArrayBounds> ArrayBounds::FromSchema(std::string_view schema_text) {
  if (schema_text.empty()) return nullptr;
  const ojson schema = ojson::parse(schema_text, nullptr, false);
  if (schema.is_discarded()) return nullptr;
  auto out = std::make_shared<ArrayBounds>();
  Gather(schema, out->root_);
  if (!Prune(out->root_)) return nullptr;
  return out;
}

std::vector<std::pair<std::string, int64_t>> ArrayBounds::Arrays() const {
  std::vector<std::pair<std::string, int64_t>> out;
  List(root_, "", out);
  return out;
}

BodyFault ReadBoundedJSONText(std::string_view text, const ArrayBounds& bounds, nlohmann::ordered_json* out,
                              std::string* why, TooManyItemsWording wording) {
  if (!JSONDepthWithin(text)) return BodyFault::kTooDeep;
  BoundedReader reader(out, bounds.root(), wording);
  const bool ok = ojson::sax_parse(text, &reader, ojson::input_format_t::json, true);
  auto fail = [&](BodyFault f) {
    if (out) *out = nullptr;
    return f;
  };
  if (!reader.why().empty()) {
    if (why) *why = reader.why();
    return fail(BodyFault::kTooManyItems);
  }
  if (!ok) return fail(BodyFault::kNotJSON);
  if (out && !out->is_object()) return BodyFault::kNotObject;
  if (reader.nul()) return BodyFault::kNULText;
  return BodyFault::kNone;
}

BodyFault ReadBoundedJSONBody(const Request& req, const ArrayBounds& bounds, bool keep, std::string* why,
                              TooManyItemsWording wording) {
  auto body = req.ReadBody();
  if (!body) return BodyFault::kTooLarge;
  if (!keep) return ReadBoundedJSONText(*body, bounds, nullptr, why, wording);
  auto parsed = std::make_shared<ojson>();
  const BodyFault f = ReadBoundedJSONText(*body, bounds, parsed.get(), why, wording);
  if (f == BodyFault::kNone) req.parsed_body = std::move(parsed);
  return f;
}

}  // namespace lantix::api::httpd
