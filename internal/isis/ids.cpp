/*
 * Converts IS-IS identifiers between raw bytes, dotted hex text and 64-bit numbers. The parsers
 * share HexWithDots, which drops the dots and yields bytes, and then apply their own length
 * checks. Printing goes through AppendHex, and system ID texts also pass through a shared cache
 * keyed by the ID's number. Node and LSP IDs build on the system ID's text, so a change to that
 * form changes theirs too.
 */
#include "internal/isis/ids.h"

#include <fmt/format.h>

#include <mutex>
#include <shared_mutex>
#include <unordered_map>

namespace lantix::isis {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void AppendHex(std::string& out, uint8_t b) {
  out.push_back(kHex[b >> 4]);
  out.push_back(kHex[b & 0x0F]);
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Hex digits with optional dots → bytes; an error names what is wrong.
Result<std::vector<uint8_t>> HexWithDots(std::string_view text, std::string_view what) {
  // Dots are dropped wherever they stand, so grouping is not checked: "49.0001" and "4900.01" give
  // the same bytes.
  std::string digits;
  digits.reserve(text.size());
  for (char c : text) {
    if (c == '.') continue;
    if (HexValue(c) < 0) return Fail(Code::kInvalid, fmt::format("invalid {} {:?}: not a hex digit", what, std::string(text)));
    digits.push_back(c);
  }
  if (digits.empty()) return Fail(Code::kInvalid, fmt::format("empty {}", what));
  if (digits.size() % 2 != 0) {
    return Fail(Code::kInvalid, fmt::format("invalid {} {:?}: odd number of hex digits", what, std::string(text)));
  }
  std::vector<uint8_t> out(digits.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) {
    // Every digit was checked above, so HexValue cannot give -1 here. The digits '4' and '9' give
    // 4 << 4 | 9 = 0x49.
    out[i] = static_cast<uint8_t>(HexValue(digits[2 * i]) << 4 | HexValue(digits[2 * i + 1]));
  }
  return out;
}

std::string DottedAreaForm(std::span<const uint8_t> b) {
  std::string out;
  if (b.empty()) return out;
  out.reserve(b.size() * 2 + b.size() / 2 + 1);
  AppendHex(out, b[0]);
  // Byte 0 is already written, so pairs start at index 1. With an even byte count the last group
  // holds one byte: 49 00 01 ab prints as "49.0001.ab".
  for (size_t i = 1; i < b.size(); i += 2) {
    out.push_back('.');
    AppendHex(out, b[i]);
    if (i + 1 < b.size()) AppendHex(out, b[i + 1]);
  }
  return out;
}

std::string FormatSystemID(const std::array<uint8_t, kSystemIDLength>& b) {
  std::string out;
  out.reserve(14);
  for (size_t i = 0; i < kSystemIDLength; ++i) {
    if (i == 2 || i == 4) out.push_back('.');
    AppendHex(out, b[i]);
  }
  return out;
}

// The process-wide system-ID text cache. Once full it stops growing; IDs outside it
// are formatted on every call.
class SystemIDCache {
 public:
  // Hits need only the shared lock and can run in parallel. A miss formats with no lock held and
  // then takes the exclusive lock to store the text.
  std::string Get(const SystemID& id) {
    uint64_t key = id.ToUint64();
    {
      std::shared_lock lock(mu_);
      auto it = texts_.find(key);
      if (it != texts_.end()) return it->second;
    }
    std::string text = FormatSystemID(id.Bytes);
    std::unique_lock lock(mu_);
    // Testing the size under the exclusive lock keeps the map within its capacity. If another
    // thread has added the same key meanwhile, emplace leaves that entry, whose text is the same.
    if (texts_.size() < kSystemIDCacheCapacity) texts_.emplace(key, text);
    return text;
  }

 private:
  std::shared_mutex mu_;
  std::unordered_map<uint64_t, std::string> texts_;
};

SystemIDCache& Cache() {
  static SystemIDCache* cache = new SystemIDCache();  // never destroyed: usable at exit
  return *cache;
}

}  // namespace

std::string SystemID::String() const { return Cache().Get(*this); }

bool SystemID::IsZero() const {
  for (uint8_t b : Bytes) {
    if (b != 0) return false;
  }
  return true;
}

uint64_t SystemID::ToUint64() const {
  uint64_t v = 0;
  // 1921.6800.1001 becomes 0x192168001001. The top 16 bits stay zero and no byte is lost, so
  // different IDs get different cache keys.
  for (uint8_t b : Bytes) v = v << 8 | b;
  return v;
}

SystemID SystemID::FromSpan(std::span<const uint8_t> b) {
  SystemID id;
  // Bytes missing from a short span stay zero and those past the sixth are ignored, so a caller
  // that needs an exact length must check it first.
  for (size_t i = 0; i < kSystemIDLength && i < b.size(); ++i) id.Bytes[i] = b[i];
  return id;
}

Result<SystemID> ParseSystemID(std::string_view text) {
  auto bytes = HexWithDots(text, "system ID");
  if (!bytes) return Fail(bytes.error());
  if (bytes->size() != kSystemIDLength) {
    return Fail(Code::kInvalid, fmt::format("invalid system ID {:?}: {} bytes, want 6", std::string(text), bytes->size()));
  }
  return SystemID::FromSpan(*bytes);
}

std::string AreaAddress::String() const { return DottedAreaForm(Bytes); }

std::string NET::String() const { return DottedAreaForm(Bytes); }

SystemID NET::SysID() const {
  // Eight bytes are one area byte, six of system ID and the selector. The test also keeps the
  // unsigned subtraction below from wrapping.
  if (Bytes.size() < 8) return {};
  return SystemID::FromSpan(std::span(Bytes).subspan(Bytes.size() - 7, kSystemIDLength));
}

AreaAddress NET::Area() const {
  if (Bytes.size() < 8) return {};
  return AreaAddress{std::vector<uint8_t>(Bytes.begin(), Bytes.end() - 7)};
}

Result<NET> ParseNET(std::string_view text) {
  if (text.empty()) return Fail(Code::kInvalid, "empty NET");
  auto bytes = HexWithDots(text, "NET");
  if (!bytes) return Fail(bytes.error());
  if (bytes->size() < 8) {
    return Fail(Code::kInvalid, fmt::format("NET {:?} is {} bytes; minimum is 8", std::string(text), bytes->size()));
  }
  // An area address of at most 13 bytes, the system ID and the selector.
  if (bytes->size() > kMaxAreaAddressLength + 7) {
    return Fail(Code::kInvalid, fmt::format("NET {:?} is {} bytes; maximum is 20", std::string(text), bytes->size()));
  }
  if (bytes->back() != 0) {
    return Fail(Code::kInvalid, fmt::format("NET {:?} must end in the selector 00", std::string(text)));
  }
  return NET{std::move(*bytes)};
}

std::string NodeID::String() const {
  std::string out = SystemID.String();
  out.push_back('.');
  AppendHex(out, PseudonodeID);
  return out;
}

std::string LSPID::String() const {
  std::string out = SystemID.String();
  out.push_back('.');
  AppendHex(out, PseudonodeID);
  out.push_back('-');
  AppendHex(out, Fragment);
  return out;
}

uint64_t LSPID::ToUint64() const {
  // The 48-bit system ID moves up to bits 16 to 63, leaving bits 8 to 15 for the pseudonode and 0
  // to 7 for the fragment.
  return SystemID.ToUint64() << 16 | static_cast<uint64_t>(PseudonodeID) << 8 | Fragment;
}

LSPID LSPID::FromUint64(uint64_t v) {
  LSPID id;
  id.Fragment = static_cast<uint8_t>(v);
  id.PseudonodeID = static_cast<uint8_t>(v >> 8);
  for (size_t i = 0; i < kSystemIDLength; ++i) {
    // Undoes ToUint64: byte 0 comes from a shift of 56, byte 5 from a shift of 16.
    id.SystemID.Bytes[i] = static_cast<uint8_t>(v >> (8 * (7 - i)));
  }
  return id;
}

Result<LSPID> ParseLSPID(std::string_view text) {
  // Splits at the last dash. An earlier one stays in the head, where HexWithDots refuses it as not
  // a hex digit.
  auto dash = text.rfind('-');
  if (dash == std::string_view::npos) {
    return Fail(Code::kInvalid, fmt::format("invalid LSP ID {:?}: missing fragment", std::string(text)));
  }
  auto head = HexWithDots(text.substr(0, dash), "LSP ID");
  auto frag = HexWithDots(text.substr(dash + 1), "LSP ID");
  if (!head) return Fail(head.error());
  if (!frag) return Fail(frag.error());
  if (head->size() != 7 || frag->size() != 1) {
    return Fail(Code::kInvalid, fmt::format("invalid LSP ID {:?}: want sysid.PP-FF", std::string(text)));
  }
  LSPID id;
  id.SystemID = SystemID::FromSpan(*head);
  id.PseudonodeID = (*head)[6];
  id.Fragment = (*frag)[0];
  return id;
}

}  // namespace lantix::isis
