// The ShapeSheet formula evaluator: arithmetic, function calls and cell references of
// one shape, evaluated to a number (and, for text functions, a text beside it).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vsdx/errors.h"

namespace lantix::vsdx {

class Shape;
struct FormulaIndex;

// Bounds on what one evaluation may cost: a longer formula, a deeper nesting of
// parentheses, prefix minus signs and function calls, or a longer text result makes the
// evaluation fail instead of exhausting the stack, the time or the memory.
inline constexpr std::size_t kMaxFormulaBytes = 64 * 1024;
inline constexpr int kMaxFormulaDepth = 256;
inline constexpr std::size_t kMaxFormulaText = 1 << 20;

struct FormulaResult {
  int Kind = 0;  // 0 a number; 1 failed in a function this library does not implement; 2 failed otherwise
  double Number = 0;
  std::string ResultText;
  std::optional<Error> Cause;  // ErrFormulaNotImplemented (1) or ErrFormulaSyntax (2)
  std::string Function;        // the leading function's name when Kind is 1
};

class FormulaEvaluator {
 public:
  explicit FormulaEvaluator(const Shape* shape = nullptr) : contextShape(shape) {}

  FormulaResult EvalResult(std::string_view formula);
  FormulaResult evalExprResult(std::string_view formula);
  std::string checkUnsupportedFunc(std::string_view formula) const;
  std::optional<double> evalExpr(std::string_view text);
  std::optional<double> evalFunc(std::string_view name, std::string_view args);
  static std::vector<std::string_view> parseArgs(std::string_view args);
  std::optional<double> evalCellRef(std::string_view ref);

  // Whether `name` (upper case) is one of the library's functions, including those
  // that always fail.
  static bool HasFunction(std::string_view name);
  static std::vector<std::string_view> FunctionNames();

  // Sets the text result; false (the call fails) when it would exceed kMaxFormulaText.
  bool setText(std::string text);

  const Shape* contextShape = nullptr;
  double pointY = 0;
  std::string textResult;
  // Formulas at least this long are indexed once (parenthesis depths and operator
  // positions) so that no nesting level scans the whole text again. Short ones are
  // scanned directly; both ways give the same results.
  std::size_t indexFrom = 256;

 private:
  std::optional<double> evalLevel(std::string_view text);
  std::vector<std::string_view> argsOf(std::string_view args) const;
  int depth_ = 0;
  const FormulaIndex* index_ = nullptr;
};

// The evaluator behind CalcValue: a fresh evaluator on the shape, its number when the
// formula gives one.
std::optional<double> FormulaCalcValue(const Shape& shape, std::string_view formula);

std::array<double, 3> rgbToHSL(double r, double g, double b);
std::array<double, 3> hslToRGB(double h, double s, double l);
double combinations(std::int64_t n, std::int64_t k);
double permutations(std::int64_t n, std::int64_t k);
// v truncated toward zero into the signed 64-bit range; 0 for not-a-number.
std::int64_t formulaInt(double v);
// Leading and trailing white space (ASCII and the Unicode space characters) removed.
std::string_view TrimSpace(std::string_view s);

}  // namespace lantix::vsdx
