// The OID readers: never crash, the component reader always moves forward, the
// comparison is an order (antisymmetric, reflexive, equal texts compare equal), the
// column index reader agrees with the comparison, and SNMP text values come out as
// valid UTF-8 without NUL characters.
//
// Input: two texts separated by the first NUL byte (the second may be empty).
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>

#include "internal/snmp/oid.h"

using namespace lantix;
using namespace lantix::snmp;

namespace {

bool ValidUTF8NoNul(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == 0) return false;
    size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    for (size_t k = 1; k < n; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    }
    i += n;
  }
  return true;
}

void Check(bool ok) {
  if (!ok) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  size_t nul = in.find('\0');
  std::string_view a = in.substr(0, nul);
  std::string_view b = nul == std::string_view::npos ? std::string_view() : in.substr(nul + 1);

  for (std::string_view t : {a, b}) {
    size_t pos = 0;
    for (int guard = 0; guard <= static_cast<int>(t.size()) + 1; ++guard) {
      auto [v, next, st] = nextOIDComponent(t, pos);
      if (st != kOIDComponent) break;
      Check(next > pos && next <= t.size());
      pos = next;
    }
  }
  int ab = oidNumericCompare(a, b), ba = oidNumericCompare(b, a);
  Check(ab >= -1 && ab <= 1);
  Check(ab == -ba);
  Check(oidNumericCompare(a, a) == 0);
  if (a == b) Check(ab == 0);

  // A name under the column gets an index from its last part only.
  int64_t idx = extractIfIndex(a, b);
  if (idx != 0) Check(a.size() > b.size() && a.substr(0, b.size()) == b && a[b.size()] == '.');

  std::map<int64_t, int64_t> ints;
  std::map<int64_t, std::string> texts;
  client::Varbind vb;
  vb.Name = std::string(a);
  vb.Type = client::ber::kOctetString;
  vb.Val = std::string(b);
  Check(walkStringTableFunc(std::string(b), &texts)(vb).has_value());
  vb.Type = client::ber::kInteger;
  vb.Val = static_cast<int64_t>(size);
  Check(walkIntTableFunc(std::string(b), &ints)(vb).has_value());
  for (const auto& [k, v] : ints) Check(k > 0);
  for (const auto& [k, v] : texts) Check(k > 0);

  std::string text = snmpString(client::Value(std::string(in)));
  Check(text.size() <= in.size());
  Check(ValidUTF8NoNul(text));
  Check(snmpString(client::Value(int64_t{7})).empty());
  return 0;
}
