// A formula from an uploaded drawing: evaluating it never crashes, overflows the stack
// or runs away, its text result stays within its bound, and the indexed evaluation of
// long formulas gives exactly what the direct scan gives.
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "vsdx/formula.h"
#include "vsdx/shape.h"

using namespace lantix::vsdx;

namespace {

const char kShape[] =
    "<Shape ID='1'><Cell N='PinX' V='1'/><Cell N='Width' V='3'/><Cell N='Height' V='2'/>"
    "<Cell N='FillForegnd' V='5'/><Section N='Geometry' IX='0'>"
    "<Row T='MoveTo' IX='1'><Cell N='X' V='0'/><Cell N='Y' V='0'/></Row>"
    "<Row T='LineTo' IX='2'><Cell N='X' V='3'/><Cell N='Y' V='0'/></Row>"
    "<Row T='ArcTo' IX='3'><Cell N='X' V='3'/><Cell N='Y' V='2'/><Cell N='A' V='0.5'/></Row>"
    "<Row T='RelLineTo' IX='4'><Cell N='X' V='0'/><Cell N='Y' V='1'/></Row></Section></Shape>";

bool Same(const FormulaResult& a, const FormulaResult& b) {
  bool numbers = std::memcmp(&a.Number, &b.Number, sizeof a.Number) == 0 || (std::isnan(a.Number) && std::isnan(b.Number));
  return a.Kind == b.Kind && numbers && a.ResultText == b.ResultText && a.Function == b.Function;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static auto doc = ParseXML(kShape);
  static ShapePtr shape = newShape(RootElement(**doc), nullptr, nullptr);
  std::string_view formula(reinterpret_cast<const char*>(data), size);

  FormulaEvaluator direct(shape.get());
  direct.indexFrom = static_cast<std::size_t>(-1);
  FormulaResult a = direct.EvalResult(formula);
  if (a.ResultText.size() > kMaxFormulaText || direct.textResult.size() > kMaxFormulaText) abort();
  if ((a.Kind == 0) == a.Cause.has_value()) abort();

  FormulaEvaluator indexed(shape.get());
  indexed.indexFrom = 0;
  FormulaResult b = indexed.EvalResult(formula);
  // Random draws differ between the two runs; everything else must agree.
  std::string upper(formula);
  for (char& c : upper) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
  if (upper.find("RAND") == std::string::npos && !Same(a, b)) abort();

  (void)CalcValue(*shape, formula);
  (void)FormulaEvaluator::parseArgs(formula);
  return 0;
}
