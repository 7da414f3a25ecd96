// The formula evaluator: an expression is split at its weakest operator outside
// parentheses and each side evaluated again. Chains of one operator are evaluated term
// by term rather than by recursion, so only parentheses, prefix minus signs and
// function calls deepen the evaluation, and kMaxFormulaDepth bounds that.
#include "vsdx/formula.h"

#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <limits>
#include <memory>
#include <unordered_map>

#include "vsdx/number.h"
#include "vsdx/vsdxfile.h"

namespace lantix::vsdx {

using Val = std::optional<double>;

namespace {

constexpr double kPi = 3.141592653589793;
constexpr double kTwoPi = 6.283185307179586;

// One code point of UTF-8 at `i` (advancing it); an invalid byte reads as itself with
// `valid` false so that it is copied through unchanged.
char32_t DecodeUTF8(std::string_view s, std::size_t& i, bool& valid) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  valid = true;
  // The number of leading one bits in the first byte gives the sequence length. A continuation
  // byte (0x80 to 0xBF) or a byte from 0xF8 up cannot start a sequence and gives 0.
  int len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
  // A sequence cut off by the end of the text counts as invalid too. Only one byte is consumed, so
  // whatever follows it is decoded afresh.
  if (len == 0 || i + len > s.size()) {
    valid = false;
    ++i;
    return c;
  }
  if (len == 1) {
    ++i;
    return c;
  }
  // The mask drops the length marker and keeps the payload bits, to which each later byte adds
  // six. For C3 A9: 0xC3 & 0x1F is 3, and (3 << 6) | 0x29 is 0xE9.
  char32_t cp = c & (0x7F >> len);
  for (int k = 1; k < len; ++k) {
    unsigned char d = static_cast<unsigned char>(s[i + k]);
    if ((d & 0xC0) != 0x80) {
      valid = false;
      ++i;
      return c;
    }
    cp = (cp << 6) | (d & 0x3F);
  }
  i += len;
  return cp;
}

// The inverse of DecodeUTF8, choosing the shortest form for the value: 0xE9 is below 0x800, so it
// becomes 0xC0 | 3 and 0x80 | 0x29, the bytes C3 A9.
void EncodeUTF8(char32_t cp, std::string& out) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

bool IsUnicodeSpace(char32_t c) {
  return c == ' ' || (c >= 0x09 && c <= 0x0D) || c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
         c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The C library's Unicode case tables, through its built-in UTF-8 locale.
locale_t UTF8Locale() {
  // Created on the first call and kept for the life of the process. It is null when the system has
  // no such locale, and MapCase then changes the case of ASCII letters only.
  static locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return loc;
}

enum class Case { kUpper, kLower, kFold };

std::string MapCase(std::string_view s, Case mode) {
  std::string out;
  out.reserve(s.size());
  bool ascii = std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  locale_t loc = UTF8Locale();
  // Pure ASCII needs no decoding. Without a locale, bytes from 0x80 up fall outside both letter
  // ranges below and are copied as they are, so multi-byte characters survive intact.
  if (ascii || !loc) {
    for (char c : s) {
      if (mode == Case::kUpper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
      if (mode != Case::kUpper && c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
      out += c;
    }
    return out;
  }
  for (std::size_t i = 0; i < s.size();) {
    std::size_t at = i;
    bool valid;
    char32_t cp = DecodeUTF8(s, i, valid);
    if (!valid) {
      out += s[at];
      continue;
    }
    wint_t w = static_cast<wint_t>(cp);
    // The mapping is one code point to one code point. Folding goes up and then down because some
    // letters share a capital: both Greek small sigmas become the capital sigma and then the same
    // small one, which lowering alone would not achieve.
    if (mode == Case::kUpper) w = towupper_l(w, loc);
    else if (mode == Case::kLower) w = towlower_l(w, loc);
    else w = towlower_l(towupper_l(w, loc), loc);  // simple folding: one case for every variant
    EncodeUTF8(static_cast<char32_t>(w), out);
  }
  return out;
}

std::string Upper(std::string_view s) { return MapCase(s, Case::kUpper); }

// The unquoted text of an argument: trimmed, then every leading and trailing double
// quotation mark and apostrophe removed.
std::string_view Unquote(std::string_view raw) {
  // The result is a view into the argument, not a copy. Spaces inside the quotation marks are
  // kept, since trimming happens before the marks are removed.
  std::string_view t = TrimSpace(raw);
  while (!t.empty() && (t.front() == '"' || t.front() == '\'')) t.remove_prefix(1);
  while (!t.empty() && (t.back() == '"' || t.back() == '\'')) t.remove_suffix(1);
  return t;
}

// NaN counts as true, so a condition that evaluates to NaN takes the first branch of IF.
bool Truthy(double v) { return v != 0 || std::isnan(v); }

// A quiet NaN with a fixed bit pattern, so that NA, REF, MAX and MIN all produce the same one.
double NotANumber() { return std::bit_cast<double>(std::uint64_t{0x7FF8000000000001ULL}); }

// a - 1 and a + b without leaving the 64-bit range.
std::int64_t SatAdd(std::int64_t a, std::int64_t b) {
  std::int64_t r;
  // A sum can overflow only when both operands have the same sign, so the sign of b alone tells
  // which end of the range to return.
  if (__builtin_add_overflow(a, b, &r)) return b > 0 ? std::numeric_limits<std::int64_t>::max()
                                                     : std::numeric_limits<std::int64_t>::min();
  return r;
}

// Shared by every evaluator in the process, hence atomic. The starting value is fixed, so a
// single-threaded run draws the same sequence each time.
std::atomic<std::uint32_t> randomState{12345};

// Advances a linear congruential generator modulo 2^32 and returns its upper 31 bits divided by
// 2^31, a value from 0 up to but not including 1. The exchange loop makes each step of the state
// go to one caller; when another thread got in first, `cur` is reloaded and `next` computed again.
double Draw() {
  std::uint32_t cur = randomState.load(std::memory_order_relaxed), next;
  do {
    next = cur * 1103515245u + 12345u;
  } while (!randomState.compare_exchange_weak(cur, next, std::memory_order_relaxed));
  return static_cast<double>(next >> 1) / 2147483648.0;
}

const char* const kUnsupported[] = {"GRAVITY", "RECTSECT",  "OPENFILE", "QUEUEMARKEREVENT",
                                    "OPENTEXTWIN", "OPENSHEET", "SETREF", "DEPENDSON"};

// Operator positions of one split: inline for the usual few, on the heap past that.
class Positions {
 public:
  void push_back(std::size_t p) {
    // The first eight positions live in the object and the ninth goes to more_[0]. The index
    // operator and set() rely on the same boundary, so the three must change together.
    if (n_ < kInline) inline_[n_] = p;
    else more_.push_back(p);
    ++n_;
  }
  std::size_t size() const { return n_; }
  bool empty() const { return n_ == 0; }
  std::size_t operator[](std::size_t i) const { return i < kInline ? inline_[i] : more_[i - kInline]; }
  // The positions were found from the right: their order reversed.
  void reverse() {
    // The test of n_ keeps n_ - 1 from wrapping round when there are no positions.
    for (std::size_t i = 0, j = n_ ? n_ - 1 : 0; i < j; ++i, --j) {
      std::size_t a = (*this)[i], b = (*this)[j];
      set(i, b), set(j, a);
    }
  }

 private:
  void set(std::size_t i, std::size_t v) { (i < kInline ? inline_[i] : more_[i - kInline]) = v; }
  static constexpr std::size_t kInline = 8;
  // Left uninitialised on purpose of cost: entries at or past n_ must not be read.
  std::size_t inline_[kInline];
  std::size_t n_ = 0;
  std::vector<std::size_t> more_;
};

// Keeps the evaluation depth of one evaluator.
struct DepthGuard {
  // Holds a reference to the evaluator's own counter. The destructor takes the level back on every
  // way out of evalLevel, including its many early returns.
  explicit DepthGuard(int& d) : d(d) { ++d; }
  ~DepthGuard() { --d; }
  int& d;
};

}  // namespace

// Returns a view into the same buffer, which the evaluator depends on: FormulaIndex recognises a
// piece of the formula by its address, so a trimmed copy would lose the index.
std::string_view TrimSpace(std::string_view s) {
  if (s.empty()) return s;
  // Bytes from 0x7F up are not plain, so a text that begins or ends with a multi-byte character
  // takes the slower path, where a space such as U+00A0 or U+3000 can be recognised.
  auto plain = [](char c) { return static_cast<unsigned char>(c) > ' ' && static_cast<unsigned char>(c) < 0x7F; };
  if (plain(s.front()) && plain(s.back())) return s;  // the usual case: nothing to remove
  std::size_t b = 0, e = s.size();
  while (b < e) {
    unsigned char c = static_cast<unsigned char>(s[b]);
    if (c < 0x80) {
      if (!IsUnicodeSpace(c)) break;
      ++b;
      continue;
    }
    std::size_t i = b;
    bool valid;
    char32_t cp = DecodeUTF8(s, i, valid);
    if (!valid || !IsUnicodeSpace(cp)) break;
    b = i;
  }
  while (e > b) {
    unsigned char c = static_cast<unsigned char>(s[e - 1]);
    if (c < 0x80) {
      if (!IsUnicodeSpace(c)) break;
      --e;
      continue;
    }
    // Steps back over continuation bytes to the byte that should start the last character, looking
    // at no more than four bytes, the longest sequence there is.
    std::size_t start = e - 1;
    while (start > b && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 && e - start < 4) --start;
    std::size_t i = start;
    bool valid;
    char32_t cp = DecodeUTF8(s, i, valid);
    // The decoded character has to end exactly at `e`. Otherwise the last byte is a stray one that
    // does not belong to the sequence before it, and trimming stops there.
    if (!valid || i != e || !IsUnicodeSpace(cp)) break;
    e = start;
  }
  return s.substr(b, e - b);
}

// Truncates toward zero, so 2.9 gives 2 and -2.9 gives -2. NaN gives 0 and values out of range
// give the nearest limit, because casting any of these directly would be undefined behaviour.
std::int64_t formulaInt(double v) {
  if (std::isnan(v)) return 0;
  // As a double this constant is 2^63, one more than the largest integer. The comparison therefore
  // has to include equality.
  if (v >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
  if (v <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(v);
}

// Takes components from 0 to 1 and returns hue as a fraction of a full turn, then saturation and
// lightness. For (1, 0.5, 0): the maximum is 1 and the minimum 0, so l is 0.5 and s is 1; red is
// the largest, so h is 0.5 / 6, or 30 degrees.
std::array<double, 3> rgbToHSL(double r, double g, double b) {
  double mx = std::max({r, g, b}), mn = std::min({r, g, b});
  double l = (mx + mn) / 2, d = mx - mn;
  // For black and for white this divides 0 by 0. The NaN is never used, because equal components
  // return on the next line with saturation 0.
  double s = l > 0.5 ? d / (2 - mx - mn) : d / (mx + mn);
  if (mx == mn) return {0, 0, l};
  double h;
  // The sector offset of 6 keeps the hue from going negative when blue exceeds green: (1, 0, 0.5)
  // gives -0.5 + 6 = 5.5, and 5.5 / 6 is about 0.917 of a turn.
  if (r == mx) h = (g - b) / d + (g < b ? 6 : 0);
  else if (g == mx) h = (b - r) / d + 2;
  else if (b == mx) h = (r - g) / d + 4;
  else h = 0;
  return {h / 6, s, l};
}

// The reverse of rgbToHSL. p and q are the lowest and highest channel values, and each channel
// reads the same curve a third of a turn apart. For h = 1/12, s = 1, l = 0.5: q is 1 and p is 0,
// red lands on q, green on 6 / 12 = 0.5 and blue on p, giving (1, 0.5, 0).
std::array<double, 3> hslToRGB(double h, double s, double l) {
  if (s == 0) return {l, l, l};
  double q = l < 0.5 ? l * (1 + s) : l + s - l * s;
  double p = 2 * l - q;
  auto channel = [&](double t) {
    // One correction is enough for a hue from 0 to 1, as the channel offsets move it by no more
    // than a third of a turn.
    if (t < 0) t += 1;
    if (t > 1) t -= 1;
    if (t < 1.0 / 6) return p + (q - p) * 6 * t;
    if (t < 1.0 / 2) return q;
    if (t < 2.0 / 3) return p + (q - p) * (2.0 / 3 - t) * 6;
    return p;
  };
  return {channel(h + 1.0 / 3), channel(h), channel(h - 1.0 / 3)};
}

// Both loops end once the product is infinite: it stays infinite for every later factor
// (all are positive), so the result is the same and a count from the formula costs at
// most about a thousand steps.
double combinations(std::int64_t n, std::int64_t k) {
  if (k > n || k < 0) return 0;
  if (k == 0 || k == n) return 1;
  // Multiplying before dividing makes `r` a whole binomial coefficient after each step. For n = 5
  // and k = 2: 5 / 1 = 5, then 5 * 4 / 2 = 10.
  double r = 1;
  for (std::int64_t i = 0; i < k && !std::isinf(r); ++i) {
    r *= static_cast<double>(n - i);
    r /= static_cast<double>(i + 1);
  }
  return r;
}

double permutations(std::int64_t n, std::int64_t k) {
  if (k > n || k < 0) return 0;
  // With k = 0 the loop does not run and the result is 1. For n = 5 and k = 2 it is 5 * 4 = 20.
  double r = 1;
  for (std::int64_t i = 0; i < k && !std::isinf(r); ++i) r *= static_cast<double>(n - i);
  return r;
}

bool FormulaEvaluator::setText(std::string text) {
  // A text over the bound leaves the previous textResult in place. The caller must check the
  // result, as SetText does by failing the function.
  if (text.size() > kMaxFormulaText) return false;
  textResult = std::move(text);
  return true;
}

FormulaResult FormulaEvaluator::EvalResult(std::string_view formula) {
  FormulaResult out;
  std::string_view f = TrimSpace(formula);
  if (f.empty()) {
    out.Kind = 2;
    out.Cause = Error(ErrFormulaSyntax);
    return out;
  }
  // Text functions leave their result in this member, so without the reset a formula would report
  // the text of the one evaluated before it.
  textResult.clear();
  double v;
  if (f.size() > kMaxFormulaBytes) {
    out.Kind = 2;
    out.Cause = Error(ErrFormulaSyntax);
    return out;
  }
  // A bare number is answered here, without building an index or entering the evaluator. Kind
  // keeps its default on success, which FormulaCalcValue reads as 0.
  if (parseNumber(f, v)) {
    out.Number = v;
    return out;
  }
  return evalExprResult(f);
}

FormulaResult FormulaEvaluator::evalExprResult(std::string_view formula) {
  FormulaResult out;
  if (Val v = evalExpr(formula)) {
    out.Number = *v;
    // A text function returns the number 0 and leaves its text in textResult, so UPPER("a") yields
    // Number 0 and ResultText "A". When several are evaluated, the last one that ran determines
    // the text.
    out.ResultText = textResult;
    return out;
  }
  // Asked only after evaluation has failed. A name in kUnsupported for which the function table
  // holds a number, such as OPENSHEET, therefore yields that number and does not reach this point
  // by itself.
  if (std::string name = checkUnsupportedFunc(formula); !name.empty()) {
    out.Kind = 1;
    out.Cause = Error(ErrFormulaNotImplemented);
    out.Function = std::move(name);
    return out;
  }
  out.Kind = 2;
  out.Cause = Error(ErrFormulaSyntax);
  return out;
}

std::string FormulaEvaluator::checkUnsupportedFunc(std::string_view formula) const {
  std::string_view f = TrimSpace(formula);
  std::size_t open = f.find('(');
  // Only the text before the first parenthesis is compared, so the function has to stand at the
  // start of the formula. 1+GRAVITY(2) gives the name "1+GRAVITY", matches nothing and ends as a
  // syntax error.
  if (open == std::string_view::npos || open == 0) return {};
  std::string name = Upper(TrimSpace(f.substr(0, open)));
  for (const char* u : kUnsupported) {
    if (name == u) return name;
  }
  return {};
}

// Splits at commas outside parentheses: 1,MAX(2,3),4 gives three arguments. The results are
// trimmed views into `args`, so they live no longer than the formula text. argsOf has to split in
// the same way.
std::vector<std::string_view> FormulaEvaluator::parseArgs(std::string_view args) {
  std::vector<std::string_view> out;
  int depth = 0;
  std::size_t start = 0;
  for (std::size_t i = 0; i < args.size(); ++i) {
    char c = args[i];
    if (c == '(') ++depth;
    else if (c == ')') --depth;
    else if (c == ',' && depth == 0) {
      out.push_back(TrimSpace(args.substr(start, i - start)));
      start = i + 1;
    }
  }
  // Nothing is added after a trailing comma or for an empty list, while an empty place between two
  // commas does count: "1," gives one argument and "1,,2" gives three.
  if (start < args.size()) out.push_back(TrimSpace(args.substr(start)));
  return out;
}

namespace {

// Decides from the character directly before a sign whether the sign is part of an operand. In
// 2*-3 the minus follows an operator, so the text splits at * and the right side is -3.
bool SignBelongsToOperand(char before) {
  return before == '*' || before == '+' || before == '-' || before == '/' || before == '^' || before == '(' ||
         before == ',';
}

// kOpKinds is not an operator but the number of kinds, and sizes the array in FormulaIndex. A new
// kind must be placed before it.
enum OpKind { kAdd, kMul, kPow, kComma, kOpKinds };

}  // namespace

// The structure of one long formula, computed once: the parenthesis depth before every
// position, the operators and commas of each depth in order, and where each "(" closes.
struct FormulaIndex {
  // The indexed text is referred to and not copied, so the index must not outlive it. All
  // positions stored here count from this pointer.
  const char* base = nullptr;
  std::size_t size = 0;
  std::vector<int> depth;  // "(" minus ")" before position i; size + 1 entries
  std::unordered_map<int, std::vector<std::uint32_t>> ops[kOpKinds];
  std::vector<std::uint32_t> opens;  // positions of "("
  std::vector<std::int32_t> close;   // per position: where the "(" there closes, -1 when it never does

  // Compares addresses and not contents: an equal text held in another buffer does not qualify,
  // and evalLevel and argsOf then scan it directly.
  bool Holds(std::string_view t) const { return t.data() >= base && t.data() + t.size() <= base + size; }
  // The positions of `kind` at depth `d` in [from, to), relative to `off`.
  void Collect(OpKind kind, int d, std::size_t from, std::size_t to, std::size_t off, Positions& out) const {
    auto it = ops[kind].find(d);
    if (it == ops[kind].end() || from >= to) return;
    const auto& v = it->second;
    // The lists are filled from left to right and so are sorted, which lets a binary search find
    // the start. The cost then depends on the operators found and not on the length of the piece.
    for (auto p = std::lower_bound(v.begin(), v.end(), from); p != v.end() && *p < to; ++p) out.push_back(*p - off);
  }
};

namespace {

// Walks the text once. Evaluating a long nested formula would otherwise scan the inner parts again
// at each level of parentheses.
std::unique_ptr<FormulaIndex> BuildIndex(std::string_view t) {
  auto x = std::make_unique<FormulaIndex>();
  x->base = t.data();
  x->size = t.size();
  // The extra entry gives the depth after the last character, which is needed when a piece ends at
  // the end of the text.
  x->depth.resize(t.size() + 1);
  x->close.assign(t.size(), -1);
  std::vector<std::uint32_t> open_stack;
  int d = 0;
  for (std::size_t i = 0; i < t.size(); ++i) {
    // Recorded before the character is looked at, so "(" has the depth outside it and ")" the
    // depth inside. In a*(b+c) the * is filed under depth 0 and the + under depth 1.
    x->depth[i] = d;
    char c = t[i];
    auto at = static_cast<std::uint32_t>(i);
    if (c == '(') {
      x->opens.push_back(at);
      open_stack.push_back(at);
      ++d;
    } else if (c == ')') {
      // With unmatched closing parentheses the depth becomes negative, which is why the operator
      // lists are keyed by a map and not by an array index.
      --d;
      if (!open_stack.empty()) {
        x->close[open_stack.back()] = static_cast<std::int32_t>(i);
        open_stack.pop_back();
      }
    } else if ((c == '+' || c == '-') && i > 0 && !SignBelongsToOperand(t[i - 1])) {
      // Applies the same test as the direct scan in evalLevel. The two must stay alike, or a
      // formula would change its value once it is long enough to be indexed.
      x->ops[kAdd][d].push_back(at);
    } else if (c == '*' || c == '/') {
      x->ops[kMul][d].push_back(at);
    } else if (c == '^') {
      x->ops[kPow][d].push_back(at);
    } else if (c == ',') {
      x->ops[kComma][d].push_back(at);
    }
  }
  x->depth[t.size()] = d;
  return x;
}

}  // namespace

// Gives the same list as parseArgs without reading the characters between the commas. Without an
// index, or for a text outside it, parseArgs does the work.
std::vector<std::string_view> FormulaEvaluator::argsOf(std::string_view args) const {
  if (!index_ || !index_->Holds(args)) return parseArgs(args);
  std::size_t off = static_cast<std::size_t>(args.data() - index_->base);
  Positions commas;
  // depth[off] is the depth just inside the call's parentheses, so commas belonging to nested
  // calls, which lie deeper, are not collected.
  index_->Collect(kComma, index_->depth[off], off, off + args.size(), off, commas);
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (std::size_t k = 0; k < commas.size(); ++k) {
    out.push_back(TrimSpace(args.substr(start, commas[k] - start)));
    start = commas[k] + 1;
  }
  if (start < args.size()) out.push_back(TrimSpace(args.substr(start)));
  return out;
}

std::optional<double> FormulaEvaluator::evalExpr(std::string_view text) {
  // Nested evaluations come through here as well. A depth above 0 means the outermost call has
  // already checked the length and set up the index, so both are skipped.
  if (depth_ > 0) return evalLevel(text);
  if (text.size() > kMaxFormulaBytes) return std::nullopt;
  std::unique_ptr<FormulaIndex> index;
  if (text.size() >= indexFrom) index = BuildIndex(text);
  // index_ only borrows the index, which this call owns. It is cleared below before the owner goes
  // out of scope, so no later evaluation can see a dangling pointer.
  index_ = index.get();
  Val v = evalLevel(text);
  index_ = nullptr;
  return v;
}

std::optional<double> FormulaEvaluator::evalLevel(std::string_view text) {
  // Tested before the guard adds a level. Reaching the limit is an ordinary failure that passes up
  // through the callers like any other.
  if (depth_ >= kMaxFormulaDepth) return std::nullopt;
  DepthGuard guard(depth_);
  std::string_view t = TrimSpace(text);
  const std::size_t n = t.size();
  // `x` is set when this piece lies within the indexed text; each step below then uses the index,
  // and otherwise scans the characters. `off` converts between positions in the piece and
  // positions in the index.
  const FormulaIndex* x = index_ && index_->Holds(t) ? index_ : nullptr;
  const std::size_t off = x ? static_cast<std::size_t>(t.data() - x->base) : 0;
  // Which operators a short text holds at all, in one pass.
  bool any_add = false, any_mul = false, any_pow = false;
  if (!x) {
    for (std::size_t i = 0; i < n; ++i) {
      char c = t[i];
      // A sign in the first place is never a two-operand operator, so it does not count. These
      // flags may be true for an operator inside parentheses; they only save a scan when there is
      // none at all.
      any_add |= i > 0 && (c == '+' || c == '-');
      any_mul |= c == '*' || c == '/';
      any_pow |= c == '^';
    }
  }

  // 1. Two-operand + and -: every split point (what splitting at the last one and
  // recursing on the left finds one by one), then the terms from the left.
  {
    Positions ops;
    if (x) {
      // The depth is taken at the end of the piece because the scan in the other branch starts
      // from the right with depth 0. Starting at off + 1 leaves out a leading sign. For a text
      // with unbalanced parentheses the two ends have different depths, so the choice matters.
      x->Collect(kAdd, x->depth[off + n], off + 1, off + n, off, ops);
    } else if (any_add) {
      int depth = 0;
      for (std::size_t i = n; i-- > 0;) {
        char c = t[i];
        if (c == ')') ++depth;
        else if (c == '(') --depth;
        else if (depth == 0 && (c == '+' || c == '-') && i > 0 && !SignBelongsToOperand(t[i - 1])) ops.push_back(i);
      }
      ops.reverse();
    }
    // Addition and subtraction bind weakest and so are split first. 10-4-3 has split points 2 and
    // 4, and the terms combine from the left: 10 - 4 = 6, then 6 - 3 = 3. A failing term fails the
    // whole expression.
    if (!ops.empty()) {
      Val acc = evalExpr(t.substr(0, ops[0]));
      if (!acc) return std::nullopt;
      double v = *acc;
      for (std::size_t k = 0; k < ops.size(); ++k) {
        std::size_t from = ops[k] + 1, to = k + 1 < ops.size() ? ops[k + 1] : n;
        Val r = evalExpr(t.substr(from, to - from));
        if (!r) return std::nullopt;
        v = t[ops[k]] == '+' ? v + *r : v - *r;
      }
      return v;
    }
  }
  // 2. * and /, likewise.
  {
    Positions ops;
    if (x) {
      x->Collect(kMul, x->depth[off + n], off, off + n, off, ops);
    } else if (any_mul) {
      int depth = 0;
      for (std::size_t i = n; i-- > 0;) {
        char c = t[i];
        if (c == ')') ++depth;
        else if (c == '(') --depth;
        else if (depth == 0 && (c == '*' || c == '/')) ops.push_back(i);
      }
      ops.reverse();
    }
    // Operators of equal rank are applied in the order written: 8/2*4 is 4 and then 16.
    if (!ops.empty()) {
      Val acc = evalExpr(t.substr(0, ops[0]));
      if (!acc) return std::nullopt;
      double v = *acc;
      for (std::size_t k = 0; k < ops.size(); ++k) {
        std::size_t from = ops[k] + 1, to = k + 1 < ops.size() ? ops[k + 1] : n;
        Val r = evalExpr(t.substr(from, to - from));
        if (!r) return std::nullopt;
        if (t[ops[k]] == '*') {
          v *= *r;
        } else {
          // Division by zero is a failure and not an infinity, so IFERROR and ISERROR can detect
          // it.
          if (*r == 0) return std::nullopt;
          v /= *r;
        }
      }
      return v;
    }
  }
  // 3. ^, split at the first one: the terms from the left, folded from the right.
  {
    Positions ops;
    if (x) {
      // Here the depth is taken at the start of the piece, matching the scan below, which runs
      // from the left.
      x->Collect(kPow, x->depth[off], off, off + n, off, ops);
    } else if (any_pow) {
      int depth = 0;
      for (std::size_t i = 0; i < n; ++i) {
        char c = t[i];
        if (c == '(') ++depth;
        else if (c == ')') --depth;
        else if (depth == 0 && c == '^') ops.push_back(i);
      }
    }
    if (!ops.empty()) {
      std::vector<double> terms;
      terms.reserve(ops.size() + 1);
      for (std::size_t k = 0; k <= ops.size(); ++k) {
        std::size_t from = k == 0 ? 0 : ops[k - 1] + 1, to = k < ops.size() ? ops[k] : n;
        Val r = evalExpr(t.substr(from, to - from));
        if (!r) return std::nullopt;
        terms.push_back(*r);
      }
      // Powers group from the right. For 2^3^2 the terms are 2, 3 and 2: v starts as 2, becomes
      // 3^2 = 9 and then 2^9 = 512.
      double v = terms.back();
      for (std::size_t k = terms.size() - 1; k-- > 0;) v = std::pow(terms[k], v);
      return v;
    }
  }
  // 4. Prefix minus; when the rest fails, the whole text is tried as what follows.
  if (!t.empty() && t[0] == '-') {
    // Reached only when no operator outside parentheses is left, so a prefix minus binds tighter
    // than ^: -2^2 is split at ^ first and gives (-2)^2 = 4.
    if (Val r = evalExpr(t.substr(1))) return -*r;
  }
  // 5. Enclosing parentheses: the one opened first closes at the end.
  if (n >= 2 && t[0] == '(' && t[n - 1] == ')') {
    bool encloses = true;
    if (x) {
      // In (1)(2) the first parenthesis closes at position 2, before the end, so it does not
      // enclose the text. One that never closes (-1) counts as enclosing, just as in the scan,
      // whose count then never returns to 0.
      std::int32_t c = x->close[off];
      encloses = c < 0 || static_cast<std::size_t>(c) >= off + n - 1;
    } else {
      int count = 0;
      for (std::size_t i = 0; i + 1 < n; ++i) {
        if (t[i] == '(') ++count;
        else if (t[i] == ')' && --count == 0) {
          encloses = false;
          break;
        }
      }
    }
    if (encloses) return evalExpr(t.substr(1, n - 2));
  }
  // 6. A function call.
  std::size_t open = std::string_view::npos;
  if (x) {
    // `opens` is in ascending order, so the first entry not below `off` is the first parenthesis
    // of this piece, provided it lies before the end of the piece.
    auto p = std::lower_bound(x->opens.begin(), x->opens.end(), off);
    if (p != x->opens.end() && *p < off + n) open = *p - off;
  } else {
    open = t.find('(');
  }
  // When `open` is set the text is not empty, so the order of the two tests keeps t[n - 1] within
  // it.
  if (open != std::string_view::npos && t[n - 1] == ')') {
    // The name is put in capitals because the function table holds capitals and is searched
    // exactly. For MAX(1,2), n is 8 and open is 3, so the arguments are the three characters from
    // position 4.
    if (open > 0) return evalFunc(Upper(t.substr(0, open)), t.substr(open + 1, n - open - 2));
    // The first "(" opens the text and a later one makes it a call: of no name, unknown.
    if (t.find('(', 1) != std::string_view::npos) return std::nullopt;
  }
  // 7. A number or a cell reference.
  return evalCellRef(t);
}

std::optional<double> FormulaEvaluator::evalCellRef(std::string_view ref) {
  std::string_view t = TrimSpace(ref);
  double v;
  if (parseNumber(t, v)) return v;
  // Numbers work without a shape; everything beyond this point reads cells and fails when the
  // evaluator has no context shape.
  if (!contextShape) return std::nullopt;
  const Shape& s = *contextShape;
  // A cell whose text is empty or not a plain number makes the reference fail; it is not taken as
  // 0. The text is read as a number only and is not evaluated as a formula.
  auto stored = [](const std::string& text) -> Val {
    double x;
    if (!text.empty() && parseNumber(text, x)) return x;
    return std::nullopt;
  };
  // A reference to the master: the prefix and an optional "!" are removed and the rest names a
  // cell of the master shape. TheCel!Width reads Width there, and a shape without a master fails.
  if (t.size() >= 6 && (t.starts_with("TheCel") || t.starts_with("THECEL"))) {
    std::string_view rest = t;
    if (rest.starts_with("TheCel")) rest.remove_prefix(6);
    if (rest.starts_with("THECEL")) rest.remove_prefix(6);
    if (rest.starts_with("!")) rest.remove_prefix(1);
    if (rest.empty()) return std::nullopt;
    ShapePtr m = s.MasterShape();
    if (!m) return std::nullopt;
    return stored(m->CellValue(rest));
  }
  if (t.size() >= 6 && t.starts_with("Sheet.")) {
    // In Sheet.5!Width the "!" is at position 7, so the ID is "5" and the cell "Width". The first
    // shape of the page with that ID decides the result. Without a "!" the text is tried below as
    // an ordinary cell name.
    if (std::size_t bang = t.find('!'); bang != std::string_view::npos) {
      std::string_view id = t.substr(6, bang - 6), cell = t.substr(bang + 1);
      if (!s.page) return std::nullopt;
      for (const ShapePtr& other : s.page->AllShapes()) {
        if (other->ID == id) return stored(other->CellValue(cell));
      }
      return std::nullopt;
    }
  }
  // Ten characters is the length of the longest names compared here, such as lineweight and
  // txtlocpinx. A longer name would need both this bound and the buffer enlarged.
  if (t.size() <= 10) {
    char low[11];
    for (std::size_t i = 0; i < t.size(); ++i) {
      char c = t[i];
      // These names match in any mix of ASCII capitals and small letters. Names not in this group
      // go to CellValue below as written.
      low[i] = c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
    }
    std::string_view l(low, t.size());
    if (l == "pinx") return s.X();
    if (l == "piny") return s.Y();
    if (l == "width") return s.Width();
    if (l == "height") return s.Height();
    if (l == "beginx") return s.BeginX();
    if (l == "beginy") return s.BeginY();
    if (l == "endx") return s.EndX();
    if (l == "endy") return s.EndY();
    if (l == "lineweight") return s.LineWeight();
    static const std::pair<std::string_view, const char*> kNamed[] = {
        {"angle", "Angle"},           {"flipx", "FlipX"},           {"flipy", "FlipY"},
        {"locpinx", "LocPinX"},       {"locpiny", "LocPinY"},       {"txtpinx", "TxtPinX"},
        {"txtpiny", "TxtPinY"},       {"txtwidth", "TxtWidth"},     {"txtheight", "TxtHeight"},
        {"txtlocpinx", "TxtLocPinX"}, {"txtlocpiny", "TxtLocPinY"},
    };
    for (const auto& [name, cell] : kNamed) {
      if (l == name) return toFloat(s.CellValue(cell));
    }
  }
  // The last resort for any other text. This is also where misspelt names and quoted strings
  // arrive.
  return stored(s.CellValue(t));
}

std::optional<double> FormulaCalcValue(const Shape& shape, std::string_view formula) {
  // A fresh evaluator for each call, so nothing carries over between formulas. The cause of a
  // failure and any text result are dropped.
  FormulaEvaluator ev(&shape);
  FormulaResult r = ev.EvalResult(formula);
  if (r.Kind != 0) return std::nullopt;
  return r.Number;
}

// ---------------------------------------------------------------------------------
// The function library.

namespace {

// Gives a function its arguments unevaluated. Each call of v(i) evaluates the argument again, so a
// function calls it once per argument it needs, and IF or INDEX can leave the other arguments
// untouched. A random draw or a text result inside an argument happens once per call.
struct Call {
  FormulaEvaluator& ev;
  const std::vector<std::string_view>& a;
  std::size_t n() const { return a.size(); }
  // A missing argument looks the same as one that fails. Functions that treat the two differently
  // check n() first.
  Val v(std::size_t i) const { return i < a.size() ? ev.evalExpr(a[i]) : std::nullopt; }
  double or0(std::size_t i) const { return v(i).value_or(0); }
  // The text as written in the formula, without evaluation: LEN(Width) measures the five letters
  // of the word and not the value of the cell.
  std::string_view text(std::size_t i) const { return i < a.size() ? Unquote(a[i]) : std::string_view(); }
  const Shape* shape() const { return ev.contextShape; }
};

using Fn = Val (*)(Call&);

// Needs one argument x (fails without it or when it fails).
#define ONE(expr) [](Call& c) -> Val { Val o = c.v(0); if (!o) return std::nullopt; double x = *o; (void)x; return (expr); }
// Needs two arguments x, y.
#define TWO(expr)                                    \
  [](Call& c) -> Val {                               \
    if (c.n() < 2) return std::nullopt;              \
    Val a = c.v(0);                                  \
    if (!a) return std::nullopt;                     \
    Val b = c.v(1);                                  \
    if (!b) return std::nullopt;                     \
    double x = *a, y = *b;                           \
    (void)x, (void)y;                                \
    return (expr);                                   \
  }
// Two arguments, 0 when short or when either fails.
#define TWO_OR0(expr)                                \
  [](Call& c) -> Val {                               \
    if (c.n() < 2) return 0.0;                       \
    Val a = c.v(0);                                  \
    if (!a) return 0.0;                              \
    Val b = c.v(1);                                  \
    if (!b) return 0.0;                              \
    double x = *a, y = *b;                           \
    (void)x, (void)y;                                \
    return (expr);                                   \
  }
// One argument; 0 when absent or failing.
#define ONE_OR0(expr) [](Call& c) -> Val { Val o = c.v(0); if (!o) return 0.0; double x = *o; (void)x; return (expr); }
// The expression sits in the body of the lambda and is evaluated at each call, so RAND, defined
// with CONST(Draw()), draws a new number every time.
#define CONST(value) [](Call&) -> Val { return (value); }

Val Fail() { return std::nullopt; }

struct Colour {
  std::int64_t r, g, b;
};
// Splits a colour packed as red, green and blue bytes from high to low; higher bits are ignored.
// 16744448 is 0xFF8000 and gives 255, 128 and 0.
Colour Channels(double c) {
  std::int64_t v = formulaInt(c);
  return {(v >> 16) & 255, (v >> 8) & 255, v & 255};
}
std::array<double, 3> HSLOf(double c) {
  Colour k = Channels(c);
  return rgbToHSL(k.r / 255.0, k.g / 255.0, k.b / 255.0);
}
// Expects components from 0 to 1; beyond that the three fields would run into each other.
// Fractions are cut off and not rounded: 0.5 * 255 = 127.5 is stored as 127.
double Pack(const std::array<double, 3>& rgb) {
  return static_cast<double>((formulaInt(rgb[0] * 255) << 16) | (formulaInt(rgb[1] * 255) << 8) |
                             formulaInt(rgb[2] * 255));
}

double Clamp01(double v) { return std::clamp(v, 0.0, 1.0); }

// Euclid's algorithm: for 12 and 18 the pairs are (18, 12), (12, 6) and (6, 0), giving 6. The
// callers pass absolute values. If both are 0 the result is 0.
std::int64_t Gcd(std::int64_t a, std::int64_t b) {
  while (b != 0) {
    std::int64_t t = a % b;
    a = b;
    b = t;
  }
  return a;
}

// int(abs a) × int(abs b) / their GCD; the product in 128 bits, where two 64-bit
// magnitudes cannot overflow.
double Lcm(double p, double q) {
  std::int64_t a = formulaInt(std::fabs(p));
  std::int64_t b = formulaInt(std::fabs(q));
  // Returning early for a zero also keeps the division below from dividing by a GCD of 0.
  if (a == 0 || b == 0) return 0.0;
  return static_cast<double>(static_cast<__int128>(a) * b / Gcd(a, b));
}

// Lies at or above 0 for negative values as well: -0.25 gives 0.75, since floor rounds down to -1.
double Frac(double v) { return v - std::floor(v); }

// A page count of the context shape's document; `fallback` without shape, page or document.
double PageCount(const Call& c, double fallback) {
  const Shape* s = c.shape();
  if (!s || !s->page || !s->page->vis) return fallback;
  return static_cast<double>(s->page->vis->Pages.size());
}

// How text functions finish: the text goes to the evaluator and the numeric value is 0. A text
// over the bound turns into a failure of the function.
Val SetText(Call& c, std::string text) {
  if (!c.ev.setText(std::move(text))) return std::nullopt;
  return 0.0;
}

// Every occurrence of `old` replaced; an empty `old` puts `with` before every character
// and at the end. None when the text would exceed the bound of text results.
std::optional<std::string> ReplaceEvery(std::string_view text, std::string_view old, std::string_view with) {
  std::string out;
  auto add = [&](std::string_view piece) {
    // Checked before appending, so the output never grows past the bound, however many
    // replacements the formula asks for.
    if (out.size() + piece.size() > kMaxFormulaText) return false;
    out.append(piece);
    return true;
  };
  if (old.empty()) {
    for (std::size_t i = 0; i < text.size();) {
      std::size_t at = i;
      bool valid;
      // Decoded only to find where the character ends, so nothing is inserted inside a multi-byte
      // sequence. With "-" the text "ab" becomes "-a-b-".
      DecodeUTF8(text, i, valid);
      if (!add(with) || !add(text.substr(at, i - at))) return std::nullopt;
    }
    if (!add(with)) return std::nullopt;
    return out;
  }
  std::size_t at = 0;
  while (true) {
    std::size_t hit = text.find(old, at);
    if (hit == std::string_view::npos) break;
    if (!add(text.substr(at, hit - at)) || !add(with)) return std::nullopt;
    // The search continues after the match in the source text, so inserted text is not searched
    // again. Replacing "a" by "aa" in "aba" gives "aabaa" and ends.
    at = hit + old.size();
  }
  if (!add(text.substr(at))) return std::nullopt;
  return out;
}

// `which` selects path length (0), point on the path (1) or angle (2). No context shape is a
// failure, whereas a shape without geometry gives 0.
Val Geometric(Call& c, int which) {
  const Shape* s = c.shape();
  if (!s) return std::nullopt;
  if (which == 0) return s->geometry ? s->geometry->PathLength() : 0.0;
  if (c.n() < 2) return std::nullopt;
  // The position along the path is the second argument. The first one must be present for the
  // point and the angle but is not evaluated.
  Val t = c.v(1);
  if (!t) return std::nullopt;
  if (which == 1) {
    double offset = c.or0(2);
    if (!s->geometry) return 0.0;
    auto [x, y] = s->geometry->PointAlongPath(*t, offset);
    // A function can return only one number, so x is the value and y is left in the evaluator for
    // its owner to read.
    c.ev.pointY = y;
    return x;
  }
  if (!s->geometry) return 0.0;
  return s->geometry->AngleAlongPath(*t);
}

// Built on first use and not changed afterwards; C++ makes the initialisation of the static safe
// against concurrent first calls. The keys are views of string literals, so they stay valid as
// long as the program runs.
const std::unordered_map<std::string_view, Fn>& Functions() {
  static const std::unordered_map<std::string_view, Fn> table = [] {
    std::unordered_map<std::string_view, Fn> m;
    auto add = [&](std::initializer_list<std::string_view> names, Fn f) {
      // emplace keeps an existing entry, so a name added a second time further down would have no
      // effect.
      for (std::string_view n : names) m.emplace(n, f);
    };
    // Numbers and rounding.
    add({"ABS"}, ONE(std::fabs(x)));
    // Arguments outside the domain fail and do not yield NaN. A NaN argument fails as well,
    // because the comparison is false for it. LN, the logarithms, ASIN and ACOS follow the same
    // pattern.
    add({"SQRT"}, ONE(x >= 0 ? Val(std::sqrt(x)) : Fail()));
    add({"EXP"}, ONE(std::exp(x)));
    add({"LN"}, ONE(x > 0 ? Val(std::log(x)) : Fail()));
    add({"LOG", "LOG10"}, ONE(x > 0 ? Val(std::log10(x)) : Fail()));
    add({"LOG2"}, ONE(x > 0 ? Val(std::log2(x)) : Fail()));
    // The second argument is the base. A base of 1 is refused because its logarithm, the divisor,
    // would be 0.
    add({"LOGN"}, TWO(x > 0 && y > 0 && y != 1 ? Val(std::log(x) / std::log(y)) : Fail()));
    add({"POW"}, TWO(std::pow(x, y)));
    // Differs from POW only in failure: a missing or failing argument gives 0 here and a failure
    // there.
    add({"POWER"}, TWO_OR0(std::pow(x, y)));
    // Rounds toward zero, so INT(-2.5) is -2 while FLOOR(-2.5) is -3.
    add({"INT", "TRUNC"}, ONE(std::trunc(x)));
    add({"FLOOR"}, ONE(std::floor(x)));
    add({"CEILING"}, ONE(std::ceil(x)));
    add({"ROUND"}, ONE(std::round(x)));
    add({"SIGN"}, ONE(x > 0 ? 1.0 : x < 0 ? -1.0 : 0.0));
    // Rounds away from zero to an even number: for -2.1 the magnitude goes up to 3, is odd and
    // becomes 4, and the sign makes it -4.
    add({"EVEN"}, ONE([](double v) {
          double c = std::ceil(std::fabs(v));
          if (std::fmod(c, 2) == 1) c += 1;
          return v < 0 ? -c : c;
        }(x)));
    // The counterpart of EVEN. Zero is even, so ODD(0) gives 1; ODD(-2) gives -3.
    add({"ODD"}, ONE([](double v) {
          double c = std::ceil(std::fabs(v));
          if (std::fmod(c, 2) == 0) c += 1;
          return v < 0 ? -c : c;
        }(x)));
    // NaN is tested first because std::max and std::min compare with <, which is false for NaN, so
    // their result would depend on the order of the arguments.
    add({"MAX"}, TWO(std::isnan(x) || std::isnan(y) ? NotANumber() : std::max(x, y)));
    add({"MIN"}, TWO(std::isnan(x) || std::isnan(y) ? NotANumber() : std::min(x, y)));
    // fmod takes the sign of the dividend: MOD(-7,3) is -1.
    add({"MOD", "MODULUS"}, TWO(y != 0 ? Val(std::fmod(x, y)) : Fail()));
    add({"QUOTIENT"}, TWO_OR0(y != 0 ? std::trunc(x / y) : 0.0));
    add({"ADD"}, TWO(x + y));
    add({"SUB"}, TWO(x - y));
    add({"MUL"}, TWO(x * y));
    add({"DIV"}, TWO(y != 0 ? Val(x / y) : Fail()));
    add({"NEG", "UMINUS"}, ONE(-x));
    add({"UPLUS", "VALUE", "GUARD", "CY"}, ONE(x));
    add({"N"}, ONE_OR0(x));
    add({"MAGNITUDE"}, TWO(std::hypot(x, y)));
    add({"BOUND"}, [](Call& c) -> Val {
      if (c.n() < 4) return std::nullopt;
      // Each value is evaluated only if the one before succeeded, so testing the last covers all
      // of them; several functions below use this chain. The second argument is required but not
      // evaluated: BOUND(7,0,1,5) limits 7 to the range 1 to 5 and gives 5.
      Val v = c.v(0), lo = v ? c.v(2) : std::nullopt, hi = lo ? c.v(3) : std::nullopt;
      if (!hi) return std::nullopt;
      return *v < *lo ? *lo : *v > *hi ? *hi : *v;
    });
    add({"FACT"}, ONE([](double v) -> Val {
          std::int64_t n = formulaInt(v);
          if (n < 0) return std::nullopt;
          // 170! is the last factorial that fits a double. Stopping here also keeps a huge
          // argument from running the loop that many times.
          if (n >= 171) return std::numeric_limits<double>::infinity();  // beyond the largest real
          double r = 1;
          for (std::int64_t i = 2; i <= n; ++i) r *= static_cast<double>(i);
          return r;
        }(x)));
    add({"GCD"}, TWO(static_cast<double>(Gcd(formulaInt(std::fabs(x)), formulaInt(std::fabs(y))))));
    add({"LCM"}, TWO(Lcm(x, y)));
    add({"COMBIN"}, TWO_OR0(combinations(formulaInt(x), formulaInt(y))));
    add({"PERMUT"}, TWO_OR0(permutations(formulaInt(x), formulaInt(y))));

    // Trigonometry.
    add({"SIN"}, ONE(std::sin(x)));
    add({"COS"}, ONE(std::cos(x)));
    add({"TAN"}, ONE(std::tan(x)));
    add({"COT"}, ONE(1 / std::tan(x)));
    add({"SEC"}, ONE(1 / std::cos(x)));
    add({"CSC"}, ONE(1 / std::sin(x)));
    add({"ASIN"}, ONE(x >= -1 && x <= 1 ? Val(std::asin(x)) : Fail()));
    add({"ACOS"}, ONE(x >= -1 && x <= 1 ? Val(std::acos(x)) : Fail()));
    add({"ATAN"}, ONE(std::atan(x)));
    add({"ACOT"}, ONE(std::atan(1 / x)));
    add({"ATAN2"}, TWO(std::atan2(x, y)));
    add({"SINH"}, ONE(std::sinh(x)));
    add({"COSH"}, ONE(std::cosh(x)));
    add({"TANH"}, ONE(std::tanh(x)));
    add({"COTH"}, ONE(1 / std::tanh(x)));
    add({"SECH"}, ONE(1 / std::cosh(x)));
    add({"CSCH"}, ONE(1 / std::sinh(x)));
    add({"ASINH"}, ONE(std::asinh(x)));
    add({"ACOSH"}, ONE(std::acosh(x)));
    add({"ATANH"}, ONE(std::atanh(x)));
    add({"ACOTH"}, ONE(0.5 * std::log((1 + x) / (x - 1))));
    add({"DEG"}, ONE((x * 180) / kPi));
    add({"RAD"}, ONE((x * kPi) / 180));
    // Brings an angle in radians into one turn from 0. fmod keeps the sign, so a quarter turn
    // backwards, about -1.571, has a full turn added and becomes about 4.712.
    add({"ANG360"}, ONE([](double v) {
          double r = std::fmod(v, kTwoPi);
          return r < 0 ? r + kTwoPi : r;
        }(x)));
    add({"PI"}, CONST(kPi));

    // Logic, comparisons and tests.
    add({"TRUE"}, CONST(1.0));
    add({"FALSE"}, CONST(0.0));
    // Only the chosen branch is evaluated, so an error in the other does no harm. Without a third
    // argument a false condition gives 0: IF(0,5) is 0.
    add({"IF"}, [](Call& c) -> Val {
      if (c.n() < 2) return std::nullopt;
      Val cond = c.v(0);
      if (!cond) return std::nullopt;
      if (Truthy(*cond)) return c.v(1);
      return c.n() >= 3 ? c.v(2) : Val(0.0);
    });
    add({"NOT"}, ONE(x == 0 ? 1.0 : 0.0));
    add({"AND"}, TWO(Truthy(x) && Truthy(y) ? 1.0 : 0.0));
    add({"OR"}, TWO(Truthy(x) || Truthy(y) ? 1.0 : 0.0));
    add({"XOR"}, TWO((x == 0) != (y == 0) ? 1.0 : 0.0));
    // Catches failed evaluations only. NaN is a value, so IFERROR(NA(),1) returns NaN; ISNA is the
    // test for that.
    add({"IFERROR"}, [](Call& c) -> Val {
      if (c.n() < 2) return std::nullopt;
      if (Val a = c.v(0)) return a;
      return c.v(1);
    });
    add({"ISERR", "ISERROR"}, [](Call& c) -> Val {
      if (c.n() < 1) return std::nullopt;
      return c.v(0) ? 0.0 : 1.0;
    });
    add({"ISNUMBER"}, [](Call& c) -> Val {
      if (c.n() < 1) return std::nullopt;
      return c.v(0) ? 1.0 : 0.0;
    });
    add({"ISREF"}, [](Call& c) -> Val { return c.v(0) ? 1.0 : 0.0; });
    add({"ISTEXT"}, [](Call& c) -> Val { return c.n() >= 1 && !c.v(0) ? 1.0 : 0.0; });
    // Looks at the text of the argument and does not evaluate it. With nothing at all between the
    // parentheses there is no argument and the function fails, while a single space makes one
    // blank argument and gives 1.
    add({"ISBLANK"}, [](Call& c) -> Val {
      if (c.n() < 1) return std::nullopt;
      return TrimSpace(c.a[0]).empty() ? 1.0 : 0.0;
    });
    add({"ISLOGICAL"}, [](Call& c) -> Val {
      if (c.n() < 1) return 0.0;
      std::string u = Upper(TrimSpace(c.a[0]));
      return u == "TRUE" || u == "FALSE" ? 1.0 : 0.0;
    });
    add({"ISNA"}, [](Call& c) -> Val {
      Val x = c.v(0);
      return x && std::isnan(*x) ? 1.0 : 0.0;
    });
    add({"ISERRVALUE"}, [](Call& c) -> Val {
      Val x = c.v(0);
      return x && !std::isfinite(*x) ? 1.0 : 0.0;
    });
    add({"TYPE"}, [](Call& c) -> Val {
      if (c.n() < 1) return 0.0;
      return c.v(0) ? 1.0 : 2.0;
    });
    add({"NA", "REF"}, CONST(NotANumber()));
    // These comparisons allow a difference of 1e-9, so that rounding does not matter: 0.1 + 0.2
    // equals 0.3 here.
    add({"_EQ_", "FEQ"}, TWO(std::fabs(x - y) <= 1e-9 ? 1.0 : 0.0));
    add({"_NE_", "ENE"}, TWO(std::fabs(x - y) > 1e-9 ? 1.0 : 0.0));
    add({"_GT_", "FGT"}, TWO(x - y > 1e-9 ? 1.0 : 0.0));
    add({"_GE_", "FGE"}, TWO(x - y >= -1e-9 ? 1.0 : 0.0));
    add({"_LE_", "ELE", "FLE"}, TWO(x - y <= 1e-9 ? 1.0 : 0.0));
    add({"_LT_", "ELT"}, TWO(x < y ? 1.0 : 0.0));
    add({"FLT"}, TWO(x - y < -1e-9 ? 1.0 : 0.0));

    // Bit operations.
    add({"BITAND"}, TWO(static_cast<double>(formulaInt(x) & formulaInt(y))));
    add({"BITOR"}, TWO(static_cast<double>(formulaInt(x) | formulaInt(y))));
    add({"BITXOR"}, TWO(static_cast<double>(formulaInt(x) ^ formulaInt(y))));
    add({"BITNOT"}, ONE(static_cast<double>(~formulaInt(x))));

    // Aggregates.
    add({"SUM"}, [](Call& c) -> Val {
      double s = 0;
      // An argument that fails is left out of the sum and does not fail the function. PRODUCT does
      // the same by counting it as 1.
      for (std::size_t i = 0; i < c.n(); ++i) s += c.v(i).value_or(0);
      return s;
    });
    add({"PRODUCT"}, [](Call& c) -> Val {
      double p = 1;
      for (std::size_t i = 0; i < c.n(); ++i) p *= c.v(i).value_or(1);
      return p;
    });
    add({"AVERAGE"}, [](Call& c) -> Val {
      double s = 0;
      int k = 0;
      for (std::size_t i = 0; i < c.n(); ++i) {
        // The divisor counts only the arguments that evaluated: with 2, a failing one and 4, the
        // average is 6 / 2 = 3.
        if (Val v = c.v(i)) s += *v, ++k;
      }
      return k == 0 ? 0.0 : s / k;
    });
    add({"COUNT"}, [](Call& c) -> Val {
      double k = 0;
      for (std::size_t i = 0; i < c.n(); ++i) k += c.v(i) ? 1 : 0;
      return k;
    });
    add({"COUNTA"}, [](Call& c) -> Val {
      double k = 0;
      for (std::string_view a : c.a) k += TrimSpace(a).empty() ? 0 : 1;
      return k;
    });

    // Random numbers.
    add({"RAND"}, CONST(Draw()));
    // The result is a real number and is not rounded: for RANDBETWEEN(1,3) a draw of 0.25 gives
    // 1.5.
    add({"RANDBETWEEN"}, TWO(x + Draw() * (y - x)));

    // Colours.
    add({"RED"}, ONE(static_cast<double>(Channels(x).r)));
    add({"GREEN"}, ONE(static_cast<double>(Channels(x).g)));
    add({"BLUE"}, ONE(static_cast<double>(Channels(x).b)));
    add({"RGB"}, [](Call& c) -> Val {
      if (c.n() < 3) return std::nullopt;
      std::int64_t ch[3];
      for (int i = 0; i < 3; ++i) {
        Val v = c.v(i);
        if (!v) return std::nullopt;
        // Components are limited to 0 to 255 and their fractions cut off, so each fits its byte:
        // RGB(300,127.9,-5) becomes 255, 127 and 0, which pack to 16744192.
        ch[i] = std::isnan(*v) ? 0 : formulaInt(std::clamp(*v, 0.0, 255.0));
      }
      return static_cast<double>(ch[0] * 65536 + ch[1] * 256 + ch[2]);
    });
    add({"HSL"}, [](Call& c) -> Val {
      if (c.n() < 3) return std::nullopt;
      Val h = c.v(0), s = h ? c.v(1) : std::nullopt, l = s ? c.v(2) : std::nullopt;
      if (!l) return std::nullopt;
      // Hue is given in degrees, saturation and lightness on a scale to 240. HSL(120,240,120) is h
      // = 1/3, s = 1, l = 0.5, which is pure green, 65280.
      return Pack(hslToRGB(*h / 360, *s / 240, *l / 240));
    });
    add({"HUE"}, ONE(HSLOf(x)[0] * 360));
    add({"SAT"}, ONE(HSLOf(x)[1] * 240));
    add({"LUM"}, ONE(HSLOf(x)[2] * 240));
    add({"HUEDIFF"}, TWO((HSLOf(x)[0] - HSLOf(y)[0]) * 240));
    add({"SATDIFF"}, TWO((HSLOf(x)[1] - HSLOf(y)[1]) * 240));
    add({"LUMDIFF"}, TWO((HSLOf(x)[2] - HSLOf(y)[2]) * 240));
    // The second argument is a step in lightness on the scale to 240. The clamp keeps the value
    // Pack receives in range. TINT(0,120) raises black to l = 0.5, a grey of 127 per channel, or
    // 8355711.
    add({"TINT"}, TWO([](double c, double d) {
          auto h = HSLOf(c);
          return Pack(hslToRGB(h[0], h[1], Clamp01(h[2] + d / 240)));
        }(x, y)));
    add({"SHADE"}, TWO([](double c, double d) {
          auto h = HSLOf(c);
          return Pack(hslToRGB(h[0], h[1], Clamp01(h[2] - d / 240)));
        }(x, y)));
    add({"TONE"}, TWO([](double c, double d) {
          auto h = HSLOf(c);
          return Pack(hslToRGB(h[0], Clamp01(h[1] - d / 240), h[2]));
        }(x, y)));
    add({"BLEND"}, [](Call& c) -> Val {
      if (c.n() < 3) return std::nullopt;
      Val a = c.v(0), b = a ? c.v(1) : std::nullopt, t = b ? c.v(2) : std::nullopt;
      if (!t || *t < 0 || *t > 1) return std::nullopt;
      Colour p = Channels(*a), q = Channels(*b);
      // Moves each channel separately from the first colour (t = 0) toward the second (t = 1),
      // dropping fractions: halfway from 0 to 255 is 127.
      auto mix = [&](std::int64_t u, std::int64_t v) { return formulaInt(u + (v - u) * *t); };
      return static_cast<double>((mix(p.r, q.r) << 16) | (mix(p.g, q.g) << 8) | mix(p.b, q.b));
    });

    // Units of measure.
    add({"MM"}, ONE(x / 25.4));
    add({"CM"}, ONE(x / 2.54));
    add({"M"}, ONE(x / 0.0254));
    add({"PT"}, ONE(x / 72));
    add({"FT"}, ONE(x * 12));
    add({"IN", "P", "DL", "PH", "PW"}, ONE(x));

    // Text.
    add({"LEN"}, [](Call& c) -> Val {
      if (c.n() < 1) return std::nullopt;
      // Counts bytes of UTF-8, not characters: an accented letter stored in two bytes counts as 2.
      // FIND, LEFT and MID measure in bytes as well.
      return static_cast<double>(c.text(0).size());
    });
    add({"FIND"}, [](Call& c) -> Val {
      if (c.n() < 2) return std::nullopt;
      std::string_view needle = c.text(0), hay = c.text(1);
      std::int64_t s = 0;
      if (c.n() >= 3) {
        // Positions in formulas start at 1, hence the subtraction, and a start that fails to
        // evaluate counts as absent. FIND("c","abcabc",4) searches from offset 3, finds offset 5
        // and returns 6.
        if (Val st = c.v(2)) s = SatAdd(formulaInt(*st), -1);
      }
      if (s < 0) s = 0;
      // The cast is sound because negative starts were raised to 0 just before. A start at or past
      // the end finds nothing, even for an empty needle.
      if (static_cast<std::uint64_t>(s) >= hay.size()) return 0.0;
      std::size_t at = hay.find(needle, static_cast<std::size_t>(s));
      return at == std::string_view::npos ? 0.0 : static_cast<double>(at + 1);
    });
    // The value is the number of bytes that would be taken, which is the same from either end, so
    // one body serves both. No text result is set. LEFT("abc",5) is 3, and the count defaults to
    // 1.
    add({"LEFT", "RIGHT"}, [](Call& c) -> Val {
      std::int64_t k = 1;
      if (c.n() >= 2) {
        if (Val v = c.v(1)) k = formulaInt(*v);
      }
      std::int64_t len = static_cast<std::int64_t>(c.text(0).size());
      std::int64_t r = std::min(len, k);
      return r < 1 ? 0.0 : static_cast<double>(r);
    });
    add({"MID"}, [](Call& c) -> Val {
      if (c.n() < 3) return std::nullopt;
      Val st = c.v(1), cnt = st ? c.v(2) : std::nullopt;
      if (!cnt) return std::nullopt;
      std::int64_t len = static_cast<std::int64_t>(c.text(0).size());
      std::int64_t s = std::max<std::int64_t>(SatAdd(formulaInt(*st), -1), 0);
      if (s >= len) return 0.0;
      // Also a length and not a text: MID("hello",4,10) starts at offset 3 and ends at min(5, 13)
      // = 5, giving 2. The saturating sum keeps a huge count from overflowing.
      return static_cast<double>(std::min(len, SatAdd(s, formulaInt(*cnt))) - s);
    });
    add({"UPPER"}, [](Call& c) -> Val { return c.n() < 1 ? Fail() : SetText(c, Upper(c.text(0))); });
    add({"LOWER"}, [](Call& c) -> Val { return c.n() < 1 ? Fail() : SetText(c, MapCase(c.text(0), Case::kLower)); });
    add({"TRIM"}, [](Call& c) -> Val { return c.n() < 1 ? Fail() : SetText(c, std::string(TrimSpace(c.text(0)))); });
    add({"CONCATENATE"}, [](Call& c) -> Val {
      if (c.n() < 1) return std::nullopt;
      std::string out;
      for (std::size_t i = 0; i < c.n(); ++i) out += c.text(i);
      return SetText(c, std::move(out));
    });
    add({"REPT"}, [](Call& c) -> Val {
      if (c.n() < 2) return std::nullopt;
      Val k = c.v(1);
      if (!k || *k < 0) return std::nullopt;
      std::string_view t = c.text(0);
      std::int64_t n = formulaInt(*k);
      // Handled first so that the bound below does not divide by a length of 0.
      if (t.empty() || n == 0) return SetText(c, {});
      // The bound is tested by division because the product of count and length could overflow,
      // and before reserve so that no memory is claimed for a refused result.
      if (static_cast<std::uint64_t>(n) > kMaxFormulaText / t.size()) return std::nullopt;  // over the text bound
      std::string out;
      out.reserve(t.size() * n);
      for (std::int64_t i = 0; i < n; ++i) out += t;
      return SetText(c, std::move(out));
    });
    add({"REPLACE"}, [](Call& c) -> Val {
      if (c.n() < 4) return std::nullopt;
      Val st = c.v(1), cnt = st ? c.v(2) : std::nullopt;
      if (!cnt) return std::nullopt;
      std::string_view old = c.text(0), with = c.text(3);
      std::int64_t len = static_cast<std::int64_t>(old.size());
      std::int64_t start = formulaInt(*st);
      // Turns the 1-based start and the count into offsets s and e. REPLACE("abcdef",2,3,"X") has
      // s = 1 and e = 4, which keeps "a" and "ef" and gives "aXef". A start beyond the text
      // appends the new text.
      std::int64_t s = std::max<std::int64_t>(SatAdd(start, -1), 0);
      std::int64_t e = std::min(len, SatAdd(SatAdd(start, formulaInt(*cnt)), -1));
      if (s > len) return SetText(c, std::string(old) + std::string(with));
      e = std::clamp<std::int64_t>(e, 0, len);  // an end before the start keeps the tail from there
      return SetText(c, std::string(old.substr(0, s)) + std::string(with) + std::string(old.substr(e)));
    });
    add({"SUBSTITUTE"}, [](Call& c) -> Val {
      if (c.n() < 3) return std::nullopt;
      std::string_view t = c.text(0), old = c.text(1), with = c.text(2);
      if (c.n() < 4) {
        auto out = ReplaceEvery(t, old, with);
        if (!out) return std::nullopt;
        return SetText(c, std::move(*out));
      }
      Val k = c.v(3);
      // Written as a negation so that NaN is caught too. The result is then the number 0, and this
      // call sets no text.
      if (!k || !(*k > 0)) return 0.0;
      std::int64_t n = formulaInt(*k);
      if (n == 0) return 0.0;
      std::size_t at = 0;
      // Counts matches until the n-th and replaces only that one: in "abab" the second "a" is at
      // offset 2, giving "abXb" for "X". With fewer matches the text comes back unchanged.
      for (std::int64_t i = 1; at <= t.size(); ++i) {
        std::size_t hit = t.find(old, at);
        if (hit == std::string_view::npos) break;
        if (i == n) {
          return SetText(c, std::string(t.substr(0, hit)) + std::string(with) + std::string(t.substr(hit + old.size())));
        }
        // Advancing by at least one keeps an empty search text from matching the same place
        // forever.
        at = hit + std::max<std::size_t>(old.size(), 1);
      }
      return SetText(c, std::string(t));
    });
    add({"STRSAME"}, [](Call& c) -> Val {
      if (c.n() < 2) return std::nullopt;
      bool ignore = true;
      if (c.n() >= 3) {
        Val ic = c.v(2);
        // Case is ignored unless a third argument is given that is zero or fails to evaluate.
        ignore = ic && *ic != 0;
      }
      std::string_view a = c.text(0), b = c.text(1);
      if (!ignore) return a == b ? 1.0 : 0.0;
      return MapCase(a, Case::kFold) == MapCase(b, Case::kFold) ? 1.0 : 0.0;
    });
    add({"STRSAMEEX"}, [](Call& c) -> Val {
      if (c.n() < 4) return std::nullopt;
      return MapCase(c.text(0), Case::kFold) == MapCase(c.text(1), Case::kFold) ? 1.0 : 0.0;
    });
    add({"CODE"}, [](Call& c) -> Val {
      std::string_view t = c.text(0);
      return t.empty() ? 0.0 : static_cast<double>(static_cast<unsigned char>(t[0]));
    });
    add({"CHAR"}, ONE_OR0(x));
    add({"UNICHAR"}, ONE(x));
    add({"FORMAT", "TEXT", "FORMATEX"}, [](Call& c) -> Val { return c.n() < 1 ? Val(0.0) : c.v(0); });
    add({"EVALTEXT", "EVALCELL"}, [](Call& c) -> Val { return c.v(0); });

    // Date and time.
    add({"DATE"}, [](Call& c) -> Val {
      if (c.n() < 3) return 0.0;
      Val y = c.v(0), m = y ? c.v(1) : std::nullopt, d = m ? c.v(2) : std::nullopt;
      if (!d) return 0.0;
      // A simplified day number in which every year has 365 days and every month 30: DATE(2,3,4)
      // is 730 + 90 + 4 = 824. YEAR divides by the same 365 and returns 2.
      return 365 * *y + 30 * *m + *d;
    });
    add({"TIME"}, [](Call& c) -> Val {
      if (c.n() < 3) return 0.0;
      Val h = c.v(0), m = h ? c.v(1) : std::nullopt, s = m ? c.v(2) : std::nullopt;
      if (!s) return 0.0;
      // The time as a fraction of a day: 6 hours and 30 minutes are 6.5 / 24, about 0.271.
      return (*h + *m / 60 + *s / 3600) / 24;
    });
    add({"YEAR"}, ONE_OR0(static_cast<double>(formulaInt(x) / 365)));
    add({"MONTH"}, ONE_OR0(static_cast<double>(formulaInt(x) / 30 - (formulaInt(x) / 360) * 12)));
    add({"DAY"}, ONE_OR0(static_cast<double>(formulaInt(x) % 31)));
    add({"WEEKDAY"}, ONE_OR0(static_cast<double>(formulaInt(x) % 7)));
    add({"DAYOFYEAR"}, ONE_OR0(static_cast<double>(formulaInt(x) % 365)));
    // Each unit is what remains after the larger ones are removed: for 1.53125 the day fraction
    // times 24 is 12.75, so HOUR is 12, and 60 * 0.75 makes MINUTE 45.
    add({"HOUR"}, ONE_OR0(std::floor(24 * Frac(x))));
    add({"MINUTE"}, ONE_OR0(std::floor(60 * Frac(24 * Frac(x)))));
    add({"SECOND"}, ONE_OR0(std::floor(60 * Frac(60 * Frac(24 * Frac(x))))));
    add({"EOMONTH"}, TWO_OR0(x + 30 * y));
    add({"DATEDIF"}, TWO_OR0(y - x));
    add({"DATETIME"}, [](Call& c) -> Val { return c.n() < 1 ? Val(0.0) : c.v(0); });
    add({"NOW", "TODAY"}, CONST(0.0));

    // The geometry of the shape's path.
    add({"PATHLENGTH"}, [](Call& c) -> Val { return Geometric(c, 0); });
    add({"POINTALONGPATH"}, [](Call& c) -> Val { return Geometric(c, 1); });
    add({"ANGLEALONGPATH"}, [](Call& c) -> Val { return Geometric(c, 2); });

    // References, themes and forwarding.
    add({"SETF", "SETATREF"}, [](Call& c) -> Val { return c.n() < 2 ? Fail() : c.v(1); });
    add({"SETATREFEXPR"}, [](Call& c) -> Val { return c.v(0); });
    add({"SETATREFEVAL"}, [](Call& c) -> Val { return c.n() < 1 ? Val(0.0) : c.v(0); });
    add({"THEMEVAL"}, [](Call& c) -> Val { return c.n() < 2 ? Val(0.0) : c.v(1); });
    add({"THEMEGUARD"}, [](Call& c) -> Val { return c.v(0); });
    add({"THEME", "THEMECBV", "THEMEPROP", "THEMERESTORE"}, ONE_OR0(x));
    add({"CELLISTHEMED"}, [](Call& c) -> Val {
      Val x = c.v(0);
      return x && Truthy(*x) ? 1.0 : 0.0;
    });
    add({"ISTHEMED"}, [](Call& c) -> Val {
      return c.shape() && !c.shape()->CellValue("QuickStyleType").empty() ? 1.0 : 0.0;
    });
    add({"INDEX"}, [](Call& c) -> Val {
      if (c.n() < 2) return std::nullopt;
      Val i = c.v(0);
      if (!i) return std::nullopt;
      std::int64_t k = formulaInt(*i);
      // The position counts from 1 among the arguments after the first, so INDEX(2,10,20,30) is
      // 20. Only the selected argument is evaluated.
      if (k < 1 || static_cast<std::uint64_t>(k) > c.n() - 1) return std::nullopt;
      return c.v(static_cast<std::size_t>(k));
    });
    add({"LOOKUP"}, [](Call& c) -> Val {
      if (c.n() < 3) return std::nullopt;
      Val key = c.v(0);
      if (!key) return std::nullopt;
      // After the key come pairs of candidate and result: LOOKUP(2,1,10,2,20) is 20. A candidate
      // that fails is skipped, a last one without a partner is ignored, and no match is a failure.
      for (std::size_t i = 1; i + 1 < c.n(); i += 2) {
        if (Val m = c.v(i); m && *m == *key) return c.v(i + 1);
      }
      return std::nullopt;
    });
    add({"LOC", "PNTX", "PNTY"}, [](Call& c) -> Val { return c.v(0); });
    add({"PNT"}, [](Call& c) -> Val { return c.n() < 2 ? Fail() : c.v(0); });
    add({"ANGLETOLOC", "ANGLETOPAR"}, [](Call& c) -> Val { return c.n() < 3 ? Fail() : c.v(0); });
    add({"LOCTOLOC", "LOCTOPAR", "PARTOLOC"}, [](Call& c) -> Val { return c.n() < 4 ? Fail() : c.v(0); });

    // Document and environment.
    add({"SHEETS", "PAGECOUNT"}, [](Call& c) -> Val { return PageCount(c, 1); });
    add({"HASSHEETS"}, [](Call& c) -> Val { return PageCount(c, 0) >= 1 ? 1.0 : 0.0; });
    add({"PAGENUMBER", "SEGMENTCOUNT", "TEXTWIDTH"}, CONST(1.0));
    add({"TEXTHEIGHT"}, CONST(0.2));
    add({"LANGUAGE"}, CONST(1033.0));
    add({"VERSION"}, CONST(15.0));
    add({"USE"}, CONST(254.0));
    // These names are accepted and evaluate to 0 without looking at their arguments, so a formula
    // that contains one still yields a number.
    add({"AUTHOR", "BKGPAGENAME", "BOUNDINGBOXDIST", "BOUNDINGBOXRECT", "CALLTHIS", "CAT", "_CAT_", "CATEGORY",
         "COMPANY", "CONTAINERCOUNT", "CONTAINERMEMBERCOUNT", "CONTAINERSHEETREF", "CREATOR", "DEPENDSON",
         "DESCRIPTION", "DIRECTORY", "DOCMD", "FIELDPICTURE", "FILENAME", "GOTOPAGE", "HYPERLINK", "KEYWORDS",
         "LISTMEMBER", "LISTMEMBERCOUNT", "LISTSHEETREF", "LOCALFORMULAEXISTS", "MANAGER", "MASTERNAME", "OPENFILE",
         "OPENSHEET", "OPENTEXTWIN", "PAGENAME", "PAR", "PATHSEGMENT", "QUEUEMARKEREVENT", "RUNADDON",
         "RUNADDONWARGS", "RUNMACRO", "SETREF", "SHAPETEXT", "SHEETREF", "SUBJECT", "TITLE"},
        CONST(0.0));
    // Known names that fail on every call. GRAVITY and RECTSECT are also in kUnsupported, so a
    // formula that starts with one is reported as not implemented, the others as a syntax error.
    add({"DATEVALUE", "TIMEVALUE", "GRAVITY", "RECTSECT", "SUMPRODUCT"}, [](Call&) -> Val { return std::nullopt; });
    return m;
  }();
  return table;
}

#undef ONE
#undef TWO
#undef TWO_OR0
#undef ONE_OR0
#undef CONST

}  // namespace

// Expects the name in capitals, as evalLevel passes it. An unknown name fails before any argument
// is evaluated.
std::optional<double> FormulaEvaluator::evalFunc(std::string_view name, std::string_view args) {
  std::vector<std::string_view> list = argsOf(args);
  const auto& table = Functions();
  auto it = table.find(name);
  if (it == table.end()) return std::nullopt;
  // Call holds references to this evaluator and to `list`, so it is valid only for the duration of
  // this function.
  Call call{*this, list};
  return it->second(call);
}

// An exact search for a name in capitals. It is also true for names whose entry does nothing but
// fail.
bool FormulaEvaluator::HasFunction(std::string_view name) { return Functions().contains(name); }

std::vector<std::string_view> FormulaEvaluator::FunctionNames() {
  std::vector<std::string_view> out;
  for (const auto& [name, fn] : Functions()) out.push_back(name);
  // The order of an unordered map is unspecified; sorting makes the list the same on each run.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace lantix::vsdx
