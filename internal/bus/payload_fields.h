// The fields of a bus payload, described once: the key a field travels under, the
// member that holds it and the rule that says when it is written. The JSON encoder,
// the strict decoders and the engine's on-demand snapshot reader all walk the same
// description, so a field added, renamed or given another rule changes all of them.
//
// A record describes itself by specialising `Described`, most simply through
// LANTIX_DESCRIBE, in which `E` names the record:
//
//   LANTIX_DESCRIBE(SnapshotStub, std::tuple{Always("network", &E::Network),
//                                            Always("router", &E::Router), Always("cost", &E::Cost)});
//
// The fields are listed in the order they are encoded. What a member's type means on
// the wire (text, a number of the member's width, a time, a list, a nested record) is
// the readers' and the encoder's business; the description names only what differs
// between fields of the same type.
//
// This header stays free of any JSON library, so that a reader built on another
// parser can include it.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

namespace lantix::bus::fields {

enum class Rule {
  kAlways,           // always written (an absent optional as null)
  kOmitEmpty,        // left out for "", 0, false, an empty list or map, an absent optional, null JSON
  kBase64,           // bytes, written as standard base64 text
  kBase64OmitEmpty,  // bytes as base64, left out when empty (or, held in an optional, when absent)
};

template <Rule R, typename Owner, typename Member>
struct Field {
  static constexpr Rule rule = R;
  using owner_type = Owner;
  using member_type = Member;

  std::string_view key;  // a literal: key.data() is NUL-terminated
  Member Owner::*member;
  // With kOmitEmpty: written even when empty while this holds of the record.
  bool (*written_anyway)(const Owner&) = nullptr;
};

template <typename Owner, typename Member>
constexpr auto Always(std::string_view key, Member Owner::*member) {
  return Field<Rule::kAlways, Owner, Member>{key, member};
}

template <typename Owner, typename Member>
constexpr auto OmitEmpty(std::string_view key, Member Owner::*member, bool (*written_anyway)(const Owner&) = nullptr) {
  return Field<Rule::kOmitEmpty, Owner, Member>{key, member, written_anyway};
}

template <typename Owner, typename Member>
constexpr auto Base64(std::string_view key, Member Owner::*member) {
  return Field<Rule::kBase64, Owner, Member>{key, member};
}

template <typename Owner, typename Member>
constexpr auto Base64OmitEmpty(std::string_view key, Member Owner::*member) {
  return Field<Rule::kBase64OmitEmpty, Owner, Member>{key, member};
}

// Specialised for every described record; `kFields` is a tuple of Field values.
template <typename T>
struct Described;

// Describes the record T by the tuple expression that follows; `E` names T in it.
#define LANTIX_DESCRIBE(T, ...)                  \
  template <>                                    \
  struct Described<T> {                          \
    using E = T;                                 \
    static constexpr auto kFields = __VA_ARGS__; \
  }

template <typename T>
concept IsDescribed = requires {
  Described<T>::kFields;
};

namespace detail {

template <typename Tuple, std::size_t... I>
consteval bool keysUnique(const Tuple& t, std::index_sequence<I...>) {
  const std::array<std::string_view, sizeof...(I)> keys{std::get<I>(t).key...};
  for (std::size_t a = 0; a < sizeof...(I); ++a)
    for (std::size_t b = a + 1; b < sizeof...(I); ++b)
      if (keys[a] == keys[b]) return false;
  return true;
}

}  // namespace detail

// Every key of a record once: a reader matching keys takes the first that fits.
template <typename T>
consteval bool KeysUnique() {
  constexpr auto& list = Described<T>::kFields;
  return detail::keysUnique(list, std::make_index_sequence<std::tuple_size_v<std::remove_cvref_t<decltype(list)>>>{});
}

// Calls f(field) for every field of T, in order.
template <IsDescribed T, typename F>
constexpr void ForEach(F&& f) {
  static_assert(KeysUnique<T>(), "a key is described twice");
  std::apply([&](const auto&... field) { (f(field), ...); }, Described<T>::kFields);
}

// Calls f(field) for the fields of T in order until one returns true; true when one did.
template <IsDescribed T, typename F>
constexpr bool FindIf(F&& f) {
  static_assert(KeysUnique<T>(), "a key is described twice");
  return std::apply([&](const auto&... field) { return (f(field) || ...); }, Described<T>::kFields);
}

}  // namespace lantix::bus::fields
