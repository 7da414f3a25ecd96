/*
 * Checks the formula evaluator and the outline measurements against results worked out by hand.
 * Formula tables go through Check, which evaluates one row and compares the parts of the result
 * that its kind fills in. Both tables run twice, with the index threshold at 256 and at 0, so that
 * the two scanning paths are held to one set of answers. An evaluator is reused from row to row,
 * so text left over from an earlier evaluation would show up as a mismatch. Shapes come from a
 * sample package or from inline XML, and the exact random draws are checked in a child process
 * because they depend on how many draws came before.
 */
#include "vsdx/formula.h"

#include <cmath>
#include <limits>
#include <numbers>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "vsdx/number.h"
#include "vsdx/test_support.h"
#include "vsdx/vsdxfile.h"

namespace lantix::vsdx {
namespace {

// Expected where a result overflows a double: 170! is about 7.26e306 and still fits, while 171!
// does not.
const double kInf = std::numeric_limits<double>::infinity();
// Differs from both literal kinds used in the tables, 0 and 1, so a failing row stands out; Check
// turns it into Kind 2 before comparing.
constexpr int kFails = -1;  // expected Kind 2 (a plain failure)

// One table row. A kFails row needs no more than its formula, because value and text are not read
// for it.
struct Case {
  const char* formula;
  int kind;  // 0, 1 or kFails
  // Compared only for kind 0. Rows of kind 1 give a 0 here just to reach the text field.
  double value = 0;
  // Has two roles: the expected ResultText when kind is 0, and the expected function name when
  // kind is 1.
  const char* text = "";
};

// Evaluates one row on the caller's evaluator and compares the outcome. A failed ASSERT returns
// from this function alone, so the caller's loop still goes on to the remaining rows.
void Check(FormulaEvaluator& ev, const Case& c) {
  FormulaResult r = ev.EvalResult(c.formula);
  int want_kind = c.kind == kFails ? 2 : c.kind;
  // Fatal because the branches below read fields that match the expected kind; the number is
  // printed to show what came back instead.
  ASSERT_EQ(r.Kind, want_kind) << c.formula << " gave " << r.Number;
  if (r.Kind == 0) {
    // The tolerance below is relative and useless at these two values. For an expected infinity it
    // would itself be infinite and accept a finite number, and for an expected 0 it would be 0, so
    // both are compared exactly.
    if (std::isinf(c.value) || c.value == 0) {
      EXPECT_EQ(r.Number, c.value) << c.formula;
    } else {
      // The margin scales with the expected value: about 1.7e-5 for the colour 16744448, so a
      // colour that is off by one still fails, and 1.8e-10 for DEG(PI()) at 180.
      EXPECT_NEAR(r.Number, c.value, std::fabs(c.value) * 1e-12) << c.formula;
    }
    // A text function succeeds with a number as well: UPPER("ab") gives the number 0 and the text
    // AB, whereas LEFT("abc",5) gives the number 3 and leaves the text at its default.
    EXPECT_EQ(r.ResultText, c.text) << c.formula;
    EXPECT_FALSE(r.Cause.has_value()) << c.formula;
  } else if (r.Kind == 1) {
    // Must stop here if the cause is absent, since the next line dereferences the optional.
    ASSERT_TRUE(r.Cause.has_value());
    EXPECT_TRUE(r.Cause->Is(ErrFormulaNotImplemented)) << c.formula;
    // The reported name is in upper case whatever the formula used: rectsect(1) reports RECTSECT.
    EXPECT_EQ(r.Function, c.text) << c.formula;
  } else {
    ASSERT_TRUE(r.Cause.has_value());
    EXPECT_TRUE(r.Cause->Is(ErrFormulaSyntax)) << c.formula;
    // Pins the exact wording, so changing the message of this error breaks each failing row.
    EXPECT_EQ(r.Cause->message(), "formula syntax error");
  }
}

// Formulas that need no shape: grammar, every function row's examples, and the bounds.
TEST(VsdxFormula, CasesWithoutShape) {
  // Rows that fix easily broken rules: ^ groups from the right (2^3^2 is 2^9 = 512), minus from
  // the left (2-3-4 is -5), and a prefix minus binds tighter than ^ (-2^2 is 4). Spacing matters:
  // 2*-3 gives -6 but 2 * -3 fails. Kind 1 needs the unimplemented function in front, so
  // IF(GRAVITY(1),1,2) is a plain failure. Dates count 365-day years and 30-day months in DATE(1,
  // 2, 3): 365 + 60 + 3 = 428. Colours pack as red*65536 + green*256 + blue, so RGB(255, 128, 0)
  // is 16711680 + 32768 = 16744448.
  const Case cases[] = {
      // The grammar and its precedence.
      {"", kFails},
      {"   ", kFails},
      {"  12.5  ", 0, 12.5},
      {"1e400", kFails},
      {"1e-400", 0, 0},
      {"2*-3", 0, -6},
      {"2 * -3", kFails},
      {"2*1e-3", kFails},
      {"1e-3", 0, 0.001},
      {"2*1e3", 0, 2000},
      {"2^3^2", 0, 512},
      {"-2^2", 0, 4},
      {"2^-1", 0, 0.5},
      {"2-3-4", 0, -5},
      {"8/2/2", 0, 2},
      {"(1+2)*3", 0, 9},
      {"-(1+2)", 0, -3},
      {"1/0", kFails},
      {"1+2*3-4/2", 0, 5},
      {"2*3^2", 0, 18},
      {"((2))", 0, 2},
      {"(1)+(2)", 0, 3},
      {"(1+2", kFails},
      {"+3", 0, 3},
      {"2 in", kFails},
      {"max(1,2)", 0, 2},
      {"SUM (1,2)", kFails},
      {"GRAVITY(1)", 1, 0, "GRAVITY"},
      {"rectsect(1)", 1, 0, "RECTSECT"},
      {"OPENFILE(1)", 0, 0},
      {"IF(GRAVITY(1),1,2)", kFails},
      {"UPPER(\"ab\")", 0, 0, "AB"},
      {"FOO(1)", kFails},
      {"Width", kFails},  // no shape to read
      // Numbers and rounding.
      {"ABS(-2.5)", 0, 2.5},
      {"SQRT(9)", 0, 3},
      {"SQRT(-1)", kFails},
      {"EXP(0)", 0, 1},
      {"LN(0)", kFails},
      {"LOG(1000)", 0, 3},
      {"LOG10(0.01)", 0, -2},
      {"LOG2(8)", 0, 3},
      {"LOGN(8,2)", 0, 3},
      {"LOGN(8,1)", kFails},
      {"LOGN(8)", kFails},
      {"POW(2)", kFails},
      {"POW(2,10)", 0, 1024},
      {"POWER(2)", 0, 0},
      {"POWER(2,x)", 0, 0},
      {"POWER(2,3)", 0, 8},
      {"INT(-2.5)", 0, -2},
      {"TRUNC(2.7)", 0, 2},
      {"FLOOR(-2.5)", 0, -3},
      {"CEILING(2.1)", 0, 3},
      {"ROUND(2.5)", 0, 3},
      {"ROUND(-2.5)", 0, -3},
      {"ROUND(2.4,5)", 0, 2},
      {"SIGN(-3)", 0, -1},
      {"SIGN(NA())", 0, 0},
      {"EVEN(3)", 0, 4},
      {"EVEN(-1.5)", 0, -2},
      {"EVEN(0)", 0, 0},
      {"ODD(0)", 0, 1},
      {"ODD(2)", 0, 3},
      {"MAX(1,5,9)", 0, 5},
      {"MIN(4,3)", 0, 3},
      {"MAX(1)", kFails},
      {"ISNA(MAX(NA(),1))", 0, 1},
      {"MOD(-7,3)", 0, -1},
      {"MODULUS(7,0)", kFails},
      {"QUOTIENT(7,2)", 0, 3},
      {"QUOTIENT(7,0)", 0, 0},
      {"QUOTIENT(7)", 0, 0},
      {"DIV(7,0)", kFails},
      {"DIV(7,2)", 0, 3.5},
      {"ADD(1,2)", 0, 3},
      {"SUB(1,2)", 0, -1},
      {"MUL(3,2)", 0, 6},
      {"NEG(2)", 0, -2},
      {"UMINUS(-2)", 0, 2},
      {"UPLUS(2)", 0, 2},
      {"VALUE(2)", 0, 2},
      {"GUARD(2)", 0, 2},
      {"CY(2)", 0, 2},
      {"N(x)", 0, 0},
      {"N()", 0, 0},
      {"N(4)", 0, 4},
      {"MAGNITUDE(3,4)", 0, 5},
      {"MAGNITUDE(1e200,1e200)", 0, std::hypot(1e200, 1e200)},
      {"BOUND(5,x,0,3)", 0, 3},
      {"BOUND(-1,0,0,3)", 0, 0},
      {"BOUND(2,0,0)", kFails},
      {"FACT(5)", 0, 120},
      {"FACT(0)", 0, 1},
      {"FACT(-1)", kFails},
      {"FACT(170)", 0, 7.257415615307994e306},
      {"FACT(171)", 0, kInf},
      {"FACT(1e9)", 0, kInf},
      {"GCD(12,18)", 0, 6},
      {"GCD(0,0)", 0, 0},
      {"GCD(-1e300,2)", 0, 1},  // int(abs) clamps to the 64-bit maximum, an odd number
      {"LCM(4,6)", 0, 12},
      {"LCM(0,6)", 0, 0},
      {"LCM(-1e300,-1e300)", 0, 9223372036854775807.0},
      {"LCM(9e18,7)", 0, 6.3e19},
      {"COMBIN(5,2)", 0, 10},
      {"COMBIN(2,5)", 0, 0},
      {"COMBIN(5)", 0, 0},
      {"COMBIN(1e15,5e14)", 0, kInf},
      {"PERMUT(5,2)", 0, 20},
      {"PERMUT(5,0)", 0, 1},
      {"PERMUT(1e15,5e14)", 0, kInf},
      // Trigonometry.
      {"SIN(0)", 0, 0},
      {"COS(0)", 0, 1},
      {"TAN(PI()/4)", 0, 1},
      {"COT(PI()/4)", 0, 1},
      {"SEC(0)", 0, 1},
      {"CSC(PI()/2)", 0, 1},
      {"ASIN(1)", 0, std::numbers::pi / 2},
      {"ASIN(2)", kFails},
      {"ACOS(1)", 0, 0},
      {"ACOS(-1.5)", kFails},
      {"ATAN(1)", 0, std::numbers::pi / 4},
      {"ACOT(1)", 0, std::numbers::pi / 4},
      {"ATAN2(1,0)", 0, std::numbers::pi / 2},
      {"SINH(0)", 0, 0},
      {"COSH(0)", 0, 1},
      {"TANH(0)", 0, 0},
      {"COTH(1)", 0, 1 / std::tanh(1.0)},
      {"SECH(0)", 0, 1},
      {"CSCH(1)", 0, 1 / std::sinh(1.0)},
      {"ASINH(0)", 0, 0},
      {"ISNA(ACOSH(0))", 0, 1},
      {"ATANH(0)", 0, 0},
      {"ACOTH(2)", 0, 0.5 * std::log(3.0)},
      {"DEG(PI())", 0, 180},
      {"RAD(180)", 0, std::numbers::pi},
      {"ANG360(-1)", 0, 6.283185307179586 - 1},
      {"ANG360(7)", 0, 7 - 6.283185307179586},
      {"PI()", 0, 3.141592653589793},
      // Logic, comparisons and tests.
      {"TRUE()", 0, 1},
      {"FALSE()", 0, 0},
      {"IF(0,1)", 0, 0},
      {"IF(1,2,x)", 0, 2},
      {"IF(0,x,3)", 0, 3},
      {"IF(1,x,3)", kFails},
      {"IF(1)", kFails},
      {"IF(NA(),5,6)", 0, 5},
      {"NOT(0)", 0, 1},
      {"NOT(3)", 0, 0},
      {"AND(1,1,0)", 0, 1},
      {"AND(1,0)", 0, 0},
      {"OR(0,0)", 0, 0},
      {"OR(0,2)", 0, 1},
      {"XOR(0,2)", 0, 1},
      {"XOR(1,2)", 0, 0},
      {"IFERROR(x,7)", 0, 7},
      {"IFERROR(3,7)", 0, 3},
      {"ISERR(x)", 0, 1},
      {"ISERROR(1)", 0, 0},
      {"ISERR()", kFails},
      {"ISNUMBER(1)", 0, 1},
      {"ISNUMBER(x)", 0, 0},
      {"ISNUMBER()", kFails},
      {"ISREF(1)", 0, 1},
      {"ISREF()", 0, 0},
      {"ISTEXT(x)", 0, 1},
      {"ISTEXT(1)", 0, 0},
      {"ISTEXT()", 0, 0},
      {"ISBLANK( )", 0, 1},
      {"ISBLANK(1)", 0, 0},
      {"ISBLANK()", kFails},
      {"ISLOGICAL( true )", 0, 1},
      {"ISLOGICAL(\"TRUE\")", 0, 0},
      {"ISLOGICAL()", 0, 0},
      {"ISNA(NA())", 0, 1},
      {"ISNA(1)", 0, 0},
      {"ISERRVALUE(1/0)", 0, 0},
      {"ISERRVALUE(FACT(200))", 0, 1},
      {"ISERRVALUE(REF())", 0, 1},
      {"TYPE(1)", 0, 1},
      {"TYPE(x)", 0, 2},
      {"TYPE()", 0, 0},
      {"_LT_(1,1.0000000001)", 0, 1},
      {"FLT(1,1.0000000001)", 0, 0},
      {"_EQ_(1,1.0000000001)", 0, 1},
      {"FEQ(1,1.1)", 0, 0},
      {"_NE_(1,1.1)", 0, 1},
      {"ENE(1,1)", 0, 0},
      {"_GT_(2,1)", 0, 1},
      {"FGT(1,1)", 0, 0},
      {"_GE_(1,1)", 0, 1},
      {"FGE(0,1)", 0, 0},
      {"_LE_(1,1)", 0, 1},
      {"ELE(2,1)", 0, 0},
      {"FLE(1,2)", 0, 1},
      {"ELT(1,2)", 0, 1},
      {"_EQ_(1)", kFails},
      // Bit operations, int() of every value.
      {"BITAND(12,10)", 0, 8},
      {"BITOR(12,10)", 0, 14},
      {"BITXOR(12,10)", 0, 6},
      {"BITNOT(0)", 0, -1},
      {"BITNOT(5)", 0, -6},
      {"BITAND(NA(),1)", 0, 0},
      {"BITNOT(1e300)", 0, -9223372036854775808.0},
      {"BITNOT(-1e300)", 0, 9223372036854775807.0},
      // Aggregates.
      {"SUM(1, x, 2)", 0, 3},
      {"AVERAGE(1, x, 2)", 0, 1.5},
      {"COUNT(1, x, 2)", 0, 2},
      {"COUNTA(1, x, 2)", 0, 3},
      {"SUM()", 0, 0},
      {"PRODUCT(2,3,x)", 0, 6},
      {"PRODUCT()", 0, 1},
      {"AVERAGE(x)", 0, 0},
      {"SUMPRODUCT(1,2)", kFails},
      // Colours.
      {"RGB(255, 128, 0)", 0, 16744448},
      {"RED(16744448)", 0, 255},
      {"GREEN(16744448)", 0, 128},
      {"BLUE(16744448)", 0, 0},
      {"RGB(300, -5, 0)", 0, 16711680},
      {"RGB(1,2)", kFails},
      {"HSL(0, 240, 120)", 0, 16711680},
      {"HUE(65280)", 0, 120},
      {"SAT(16711680)", 0, 240},
      {"LUM(16777215)", 0, 240},
      {"HUEDIFF(65280,16711680)", 0, 80},
      {"SATDIFF(16711680,8421504)", 0, 240},
      {"LUMDIFF(16777215,0)", 0, 240},
      {"TINT(0,120)", 0, 8355711},
      {"SHADE(16777215,120)", 0, 8355711},
      {"TONE(16711680,240)", 0, 8355711},
      {"BLEND(0,16777215,0.5)", 0, 8355711},
      {"BLEND(0,16777215,2)", kFails},
      // Units of measure.
      {"MM(25.4)", 0, 1},
      {"CM(2.54)", 0, 1},
      {"M(0.0254)", 0, 1},
      {"FT(1)", 0, 12},
      {"PT(72)", 0, 1},
      {"IN(3)", 0, 3},
      {"P(3)", 0, 3},
      {"DL(3)", 0, 3},
      {"PH(3)", 0, 3},
      {"PW(3)", 0, 3},
      {"MM()", kFails},
      // Text.
      {"LEN(\"ab\")", 0, 2},
      {"LEN()", kFails},
      {"LEFT(\"abc\",5)", 0, 3},
      {"LEFT(\"abc\",0)", 0, 0},
      {"LEFT(abc)", 0, 1},
      {"RIGHT(\"abc\",2)", 0, 2},
      {"MID(\"abcdef\",3,2)", 0, 2},
      {"MID(\"abc\",9,2)", 0, 0},
      {"MID(\"abc\",-1e300,1e300)", 0, 3},
      {"FIND(\"b\",\"abcb\")", 0, 2},
      {"FIND(\"b\",\"abcb\",3)", 0, 4},
      {"FIND(\"b\",\"abcb\",9)", 0, 0},
      {"FIND(\"b\",\"abcb\",-1e300)", 0, 2},
      {"UPPER(ab)", 0, 0, "AB"},
      {"UPPER(\"straße é\")", 0, 0, "STRAßE É"},
      {"LOWER(\"ÀB\")", 0, 0, "àb"},
      {"UPPER()", kFails},
      {"TRIM(\" a \")", 0, 0, "a"},
      {"CONCATENATE(\"a\",b,'c')", 0, 0, "abc"},
      {"CONCATENATE()", kFails},
      {"REPT(\"ab\",3)", 0, 0, "ababab"},
      {"REPT(\"ab\",-1)", kFails},
      {"REPT(\"a\",1e12)", kFails},
      {"REPT(\"\",1e12)", 0, 0},
      {"REPLACE(\"abcdef\",2,3,\"X\")", 0, 0, "aXef"},
      {"REPLACE(\"abc\",9,1,\"X\")", 0, 0, "abcX"},
      {"REPLACE(\"abc\",1,-1e300,\"X\")", 0, 0, "Xabc"},
      {"SUBSTITUTE(\"aaa\",\"a\",\"b\")", 0, 0, "bbb"},
      {"SUBSTITUTE(\"aaa\",\"a\",\"b\",2)", 0, 0, "aba"},
      {"SUBSTITUTE(\"aaa\",\"a\",\"b\",5)", 0, 0, "aaa"},
      {"SUBSTITUTE(\"aaa\",\"a\",\"b\",0)", 0, 0},
      {"SUBSTITUTE(\"ab\",\"\",\"-\")", 0, 0, "-a-b-"},
      {"STRSAME(\"Ab\",\"aB\")", 0, 1},
      {"STRSAME(\"Ab\",\"aB\",0)", 0, 0},
      {"STRSAME(\"Ab\",\"aB\",x)", 0, 0},
      {"STRSAME(\"ÉA\",\"éa\")", 0, 1},
      {"STRSAMEEX(\"Ab\",\"aB\",0,0)", 0, 1},
      {"STRSAMEEX(\"Ab\",\"aB\",0)", kFails},
      {"CODE(\"A\")", 0, 65},
      {"CODE()", 0, 0},
      {"CHAR(65)", 0, 65},
      {"CHAR(x)", 0, 0},
      {"UNICHAR(x)", kFails},
      {"FORMAT(3,\"0.0\")", 0, 3},
      {"TEXT()", 0, 0},
      {"FORMATEX(x,1)", kFails},
      {"EVALTEXT(2)", 0, 2},
      {"EVALCELL()", kFails},
      // Date and time.
      {"DATE(1, 2, 3)", 0, 428},
      {"DATE(1, 2)", 0, 0},
      {"YEAR(800)", 0, 2},
      {"MONTH(400)", 0, 1},
      {"DAY(400)", 0, 28},
      {"DAY(-400)", 0, -28},
      {"WEEKDAY(10)", 0, 3},
      {"DAYOFYEAR(400)", 0, 35},
      {"HOUR(0.75)", 0, 18},
      {"MINUTE(0.53125)", 0, 45},
      {"MINUTE(0.0009765625)", 0, 1},
      {"SECOND(0.0009765625)", 0, 24},
      {"TIME(12, 30, 0)", 0, 0.5208333333333334},
      {"EOMONTH(10,2)", 0, 70},
      {"DATEDIF(10,15)", 0, 5},
      {"DATETIME(5)", 0, 5},
      {"DATETIME()", 0, 0},
      {"NOW()", 0, 0},
      {"TODAY()", 0, 0},
      {"YEAR(x)", 0, 0},
      {"DATEVALUE(1)", kFails},
      {"TIMEVALUE(1)", kFails},
      // References and forwarding.
      {"SETF(x,4)", 0, 4},
      {"SETATREF(4)", kFails},
      {"SETATREFEXPR(4)", 0, 4},
      {"SETATREFEXPR()", kFails},
      {"SETATREFEVAL()", 0, 0},
      {"THEMEVAL(x,5)", 0, 5},
      {"THEMEVAL(5)", 0, 0},
      {"THEMEGUARD(5)", 0, 5},
      {"THEMEGUARD()", kFails},
      {"THEME(x)", 0, 0},
      {"THEMECBV(3)", 0, 3},
      {"CELLISTHEMED(2)", 0, 1},
      {"CELLISTHEMED(x)", 0, 0},
      {"ISTHEMED()", 0, 0},
      {"INDEX(2, 10, 20, 30)", 0, 20},
      {"INDEX(4, 10, 20, 30)", kFails},
      {"INDEX(0, 10)", kFails},
      {"LOOKUP(2, 1, 10, 2, 20)", 0, 20},
      {"LOOKUP(3, 1, 10, 2, 20)", kFails},
      {"LOOKUP(3, 1, 10, 3)", kFails},
      {"LOC(2)", 0, 2},
      {"PNTX()", kFails},
      {"PNT(3,x)", 0, 3},
      {"ANGLETOLOC(3,x,x)", 0, 3},
      {"LOCTOPAR(3,x,x)", kFails},
      {"PARTOLOC(3,x,x,x)", 0, 3},
      // Document and environment, without a shape.
      {"SHEETS()", 0, 1},
      {"PAGECOUNT()", 0, 1},
      {"HASSHEETS()", 0, 0},
      {"PAGENUMBER()", 0, 1},
      {"TEXTHEIGHT()", 0, 0.2},
      {"LANGUAGE()", 0, 1033},
      {"VERSION()", 0, 15},
      {"USE()", 0, 254},
      {"AUTHOR(x)", 0, 0},
      {"PATHLENGTH()", kFails},
      {"POINTALONGPATH(x,0.5)", kFails},
      // Bounds on the work one formula may cause.
      {"((((((((((1))))))))))", 0, 1},
  };
  // Once scanned directly, once through the index long formulas get: the same results.
  for (std::size_t index_from : {std::size_t{256}, std::size_t{0}}) {
    // A new evaluator for each pass keeps state of the first scanning path out of the second.
    FormulaEvaluator ev;
    // All rows are shorter than 256 bytes, so the first pass scans each one directly; at 0 even
    // the shortest formula meets the threshold and is indexed.
    ev.indexFrom = index_from;
    // Row order gives extra coverage: the SUBSTITUTE row with occurrence 0 expects no text right
    // after a row that yields aaa, so a text result that was not cleared would be caught.
    for (const Case& c : cases) Check(ev, c);
  }
}

// Calls the helpers directly, where exact comparison is possible. The expected argument lists hold
// string_views, so the text handed to parseArgs has to outlive the result; string literals do.
TEST(VsdxFormula, ArgumentsAndColourHelpers) {
  EXPECT_TRUE(FormulaEvaluator::parseArgs("").empty());
  // An empty argument between two commas keeps its place, so the arguments after it do not shift.
  EXPECT_EQ(FormulaEvaluator::parseArgs("a,,b"), (std::vector<std::string_view>{"a", "", "b"}));
  // Commas inside parentheses belong to the nested call and do not split the outer list.
  EXPECT_EQ(FormulaEvaluator::parseArgs("f(1,2),3"), (std::vector<std::string_view>{"f(1,2)", "3"}));
  // A trailing comma adds no argument, but a blank after it does, as the next check shows. The
  // table has the same distinction in ISBLANK(), which fails, and ISBLANK( ), which gives 1.
  EXPECT_EQ(FormulaEvaluator::parseArgs("1,"), (std::vector<std::string_view>{"1"}));
  EXPECT_EQ(FormulaEvaluator::parseArgs("1, "), (std::vector<std::string_view>{"1", ""}));
  // Quotes do not protect a comma: the text is split there and each half keeps its one quote mark.
  EXPECT_EQ(FormulaEvaluator::parseArgs("\"a,b\""), (std::vector<std::string_view>{"\"a", "b\""}));
  // The helpers work on a 0 to 1 scale, while the formula functions use 0 to 240 for saturation
  // and luminosity: pure red is (0, 1, 0.5) here and HSL(0, 240, 120) in a formula.
  EXPECT_EQ(rgbToHSL(1, 0, 0), (std::array<double, 3>{0, 1, 0.5}));
  EXPECT_EQ(hslToRGB(0, 1, 0.5), (std::array<double, 3>{1, 0, 0}));
  // Without saturation the hue must have no influence, and each channel equals the lightness
  // exactly.
  for (double h : {0.0, 0.4, 0.9}) EXPECT_EQ(hslToRGB(h, 0, 0.3), (std::array<double, 3>{0.3, 0.3, 0.3}));
  EXPECT_EQ(combinations(5, 2), 10);
  // Choosing more items than there are gives 0 and not a failure.
  EXPECT_EQ(combinations(2, 5), 0);
  EXPECT_EQ(permutations(5, 2), 20);
  // With nothing to pick the product is empty, hence 1.
  EXPECT_EQ(permutations(5, 0), 1);
  // Converting not-a-number or an out-of-range double to an integer is undefined in C++, so these
  // inputs need defined results of their own.
  EXPECT_EQ(formulaInt(std::nan("")), 0);
  // Clamping explains table rows such as GCD(-1e300,2): the absolute value becomes
  // 9223372036854775807, which is odd, so the result is 1.
  EXPECT_EQ(formulaInt(1e300), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(formulaInt(-1e300), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(formulaInt(-2.7), -2);
  // The text result is emptied by the next evaluation.
  FormulaEvaluator ev;
  EXPECT_EQ(ev.EvalResult("UPPER(a)").ResultText, "A");
  // A purely numeric formula after a text one must clear both the returned text and the
  // evaluator's own textResult.
  EXPECT_EQ(ev.EvalResult("1+1").ResultText, "");
  EXPECT_EQ(ev.textResult, "");
}

// Every name of the library resolves to a function of its own table; nothing else does.
TEST(VsdxFormula, EveryListedNameResolves) {
  // A list kept apart from the library's table, so adding or removing a function means updating
  // this text and the count below as well.
  std::istringstream names(
      "ABS ACOS ACOSH ACOT ACOTH ADD AND ANG360 ANGLEALONGPATH ANGLETOLOC ANGLETOPAR ASIN ASINH ATAN ATAN2 ATANH "
      "AUTHOR AVERAGE BITAND BITNOT BITOR BITXOR BKGPAGENAME BLEND BLUE BOUND BOUNDINGBOXDIST BOUNDINGBOXRECT "
      "CALLTHIS CAT CATEGORY CEILING CELLISTHEMED CHAR CM CODE COMBIN COMPANY CONCATENATE CONTAINERCOUNT "
      "CONTAINERMEMBERCOUNT CONTAINERSHEETREF COS COSH COT COTH COUNT COUNTA CREATOR CSC CSCH CY DATE DATEDIF "
      "DATETIME DATEVALUE DAY DAYOFYEAR DEG DEPENDSON DESCRIPTION DIRECTORY DIV DL DOCMD ELE ELT ENE EOMONTH "
      "EVALCELL EVALTEXT EVEN EXP FACT FALSE FEQ FGE FGT FIELDPICTURE FILENAME FIND FLE FLOOR FLT FORMAT FORMATEX "
      "FT GCD GOTOPAGE GRAVITY GREEN GUARD HASSHEETS HOUR HSL HUE HUEDIFF HYPERLINK IF IFERROR IN INDEX INT ISBLANK "
      "ISERR ISERROR ISERRVALUE ISLOGICAL ISNA ISNUMBER ISREF ISTEXT ISTHEMED KEYWORDS LANGUAGE LCM LEFT LEN "
      "LISTMEMBER LISTMEMBERCOUNT LISTSHEETREF LN LOC LOCALFORMULAEXISTS LOCTOLOC LOCTOPAR LOG LOG10 LOG2 LOGN "
      "LOOKUP LOWER LUM LUMDIFF M MAGNITUDE MANAGER MASTERNAME MAX MID MIN MINUTE MM MOD MODULUS MONTH MUL N NA NEG "
      "NOT NOW ODD OPENFILE OPENSHEET OPENTEXTWIN OR P PAGECOUNT PAGENAME PAGENUMBER PAR PARTOLOC PATHLENGTH "
      "PATHSEGMENT PERMUT PH PI PNT PNTX PNTY POINTALONGPATH POW POWER PRODUCT PT PW QUEUEMARKEREVENT QUOTIENT RAD "
      "RAND RANDBETWEEN RECTSECT RED REF REPLACE REPT RGB RIGHT ROUND RUNADDON RUNADDONWARGS RUNMACRO SAT SATDIFF "
      "SEC SECH SECOND SEGMENTCOUNT SETATREF SETATREFEVAL SETATREFEXPR SETF SETREF SHADE SHAPETEXT SHEETREF SHEETS "
      "SIGN SIN SINH SQRT STRSAME STRSAMEEX SUB SUBJECT SUBSTITUTE SUM SUMPRODUCT TAN TANH TEXT TEXTHEIGHT "
      "TEXTWIDTH THEME THEMECBV THEMEGUARD THEMEPROP THEMERESTORE THEMEVAL TIME TIMEVALUE TINT TITLE TODAY TONE "
      "TRIM TRUE TRUNC TYPE UMINUS UNICHAR UPLUS UPPER USE VALUE VERSION WEEKDAY XOR YEAR _CAT_ _EQ_ _GE_ _GT_ "
      "_LE_ _LT_ _NE_");
  std::set<std::string> listed;
  for (std::string n; names >> n;) {
    listed.insert(n);
    EXPECT_TRUE(FormulaEvaluator::HasFunction(n)) << n;
  }
  // The set drops duplicates, so a name typed twice in the list above would make the count fall
  // short.
  EXPECT_EQ(listed.size(), 257u);
  std::vector<std::string_view> table = FormulaEvaluator::FunctionNames();
  // The loop above proves that each listed name is found; this comparison adds the other
  // direction, that the table has no name missing from the list.
  EXPECT_EQ(std::set<std::string>(table.begin(), table.end()), listed) << "the table holds no other name";
  // The lookup wants the exact upper-case name. A formula may still write max(1,2), but a blank
  // before the parenthesis, as in SUM (1,2), makes the formula fail.
  for (const char* unknown : {"FOO", "abs", "SUM ", "EVAL", ""}) EXPECT_FALSE(FormulaEvaluator::HasFunction(unknown));
}

// Runs only in the child process that FreshProcessDraws starts.
TEST(VsdxFormulaRandom, DISABLED_FirstDrawsOfThisProcess) {
  FormulaEvaluator ev;
  // Exact equality works only while these are the first two draws of the process, in this order;
  // another RAND before them would shift the sequence.
  EXPECT_EQ(ev.EvalResult("RAND()").Number, 0.8275770242325962);
  EXPECT_EQ(ev.EvalResult("RAND()").Number, 0.6524071614257991);
  FormulaResult between = ev.EvalResult("RANDBETWEEN(10,20)");
  EXPECT_GE(between.Number, 10);
  // The upper limit is exclusive: a draw has to lie in [10, 20).
  EXPECT_LT(between.Number, 20);
}

// Starts this same test binary again with a filter for the disabled test, so that earlier tests in
// the parent cannot have used up any draws.
TEST(VsdxFormulaRandom, FreshProcessDraws) {
  // The process id is inserted here because /proc/self would name the shell or its child and not
  // this binary. The flag is needed since GoogleTest skips DISABLED_ tests by default, and the
  // echo carries the exit status inside the captured text.
  std::string out = testutil::CommandOutput(
      "/proc/" + std::to_string(getpid()) +
      "/exe --gtest_also_run_disabled_tests --gtest_filter=VsdxFormulaRandom.DISABLED_FirstDrawsOfThisProcess 2>&1; "
      "echo exit=$?");
  // Checked besides the exit status because a run whose filter matches no test can also end with
  // 0.
  EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
  EXPECT_NE(out.find("exit=0"), std::string::npos) << out;
}

// Inputs sent to exhaust the stack, the time or the memory end with a result or a
// clear error (their times are in bench/vsdx_bench.cpp).
TEST(VsdxFormula, HostileInputsEndWithAResultOrAnError) {
  // Shared by all checks below, and one of them reads the text left by the evaluation just before
  // it, so their order matters.
  FormulaEvaluator ev;
  auto kind = [&](const std::string& f) { return ev.EvalResult(f).Kind; };
  std::string mib = "1";
  // Grows to 1 + 2 * 524288 = 1048577 bytes, about 16 times the length bound.
  for (int i = 0; i < (1 << 19); ++i) mib += "+1";
  EXPECT_EQ(kind(mib), 2) << "a formula over 64 KiB is refused";
  EXPECT_EQ(kind(std::string(kMaxFormulaBytes + 1, '7')), 2) << "a number literal too";
  // At 65535 digits the length is allowed, so here the failure comes from the value, which is far
  // beyond the largest double.
  EXPECT_EQ(kind(std::string(kMaxFormulaBytes - 1, '7')), 2) << "out of range";
  // Two characters plus 65534 digits make exactly 65536 bytes, the longest accepted formula, and
  // the value must still be rounded correctly.
  EXPECT_EQ(ev.EvalResult("0." + std::string(kMaxFormulaBytes - 2, '5')).Number, 0.5555555555555556);
  // At 200001 bytes this breaks the length bound as well as the depth bound; the nest() checks
  // further down test depth alone.
  std::string parens = std::string(100000, '(') + "1" + std::string(100000, ')');
  EXPECT_EQ(kind(parens), 2);
  EXPECT_EQ(ev.EvalResult("FACT(1e9)").Number, kInf);
  EXPECT_EQ(kind("REPT(\"ab\",1e12)"), 2);
  // 524288 copies of two bytes are exactly 1048576 bytes, so the bound itself is still allowed;
  // one more copy fails below.
  EXPECT_EQ(kind("REPT(\"ab\"," + std::to_string(kMaxFormulaText / 2) + ")"), 0) << "exactly at the bound";
  // Reads the text of the evaluation on the previous line, so no other evaluation may come between
  // them.
  EXPECT_EQ(ev.textResult.size(), kMaxFormulaText);
  EXPECT_EQ(kind("REPT(\"ab\"," + std::to_string(kMaxFormulaText / 2 + 1) + ")"), 2);
  EXPECT_EQ(ev.EvalResult("COMBIN(1e15, 5e14)").Number, kInf);
  // Nesting: the deepest allowed works, one more level fails.
  auto nest = [](int n) { return std::string(n - 1, '(') + "7" + std::string(n - 1, ')'); };
  // The innermost expression counts as a level too: depth 256 is reached with 255 pairs of
  // parentheses, and the 256th pair fails.
  EXPECT_EQ(ev.EvalResult(nest(kMaxFormulaDepth)).Number, 7);
  EXPECT_EQ(kind(nest(kMaxFormulaDepth + 1)), 2);
  // Prefix minus signs use the same depth budget as parentheses: 300 of them exceed 256.
  EXPECT_EQ(kind(std::string(300, '-') + "1"), 2);
  std::string calls;
  // The finished formula has 1501 bytes, well under the length bound, so only the depth of the
  // calls can make it fail.
  for (int i = 0; i < 300; ++i) calls += "ABS(";
  calls += "1" + std::string(300, ')');
  EXPECT_EQ(kind(calls), 2);
  // Chains of one operator are not nesting: a long sum of 60 KiB still evaluates.
  std::string sum = "1";
  // 60001 bytes stay under the length bound. Were each plus to cost a level of depth, the sum
  // would fail after 256 terms.
  for (int i = 0; i < 30000; ++i) sum += "+1";
  EXPECT_EQ(ev.EvalResult(sum).Number, 30001);
  std::string pow = "1";
  // The right-grouping operator is the harder case, because plain recursion would go 20000 levels
  // deep.
  for (int i = 0; i < 20000; ++i) pow += "^1";
  EXPECT_EQ(ev.EvalResult(pow).Number, 1);
  // Text results that would grow past the bound fail instead.
  std::string wide(30000, 'a');
  // Empty search text matches before each character and at the end, as in the table row that turns
  // ab into -a-b-. Here that means 30001 insertions of 100 bytes plus the 30000 originals, 3030100
  // bytes against a bound of 1048576, from a formula of about 30 KB.
  EXPECT_EQ(kind("SUBSTITUTE(\"" + wide + "\",\"\",\"" + std::string(100, 'b') + "\")"), 2);
}

// A shape on a page of a real package: references, the master, other shapes, pages.
TEST(VsdxFormula, ReferencesOfAShape) {
  auto bytes = testing::ReadFile(testing::SampleDir() / "testfile1.vsdx");
  auto vf = VisioFile::OpenBytes(bytes);
  ASSERT_TRUE(vf.has_value());
  // The pointer is used again after two more pages are added, so the test relies on it staying
  // valid while the page list grows.
  Page* page = (*vf)->GetPage(0);
  ASSERT_TRUE((*vf)->AddPage("two").has_value());
  ASSERT_TRUE((*vf)->AddPage("three").has_value());
  ShapePtr a = page->AddShape();
  a->SetWidth(4);
  a->SetHeight(2);
  a->SetX(1.5);
  a->SetCellValue("FillForegnd", "3");
  a->SetCellValue("QuickStyleType", "1");
  ShapePtr b = page->AddShape();
  b->SetX(9.25);
  // The connector is needed because it has a master, which shape a lacks; the TheCel references
  // are tested on both.
  auto conn = (*vf)->ConnectShapes(page, a, b);
  ASSERT_TRUE(conn.has_value());
  ShapePtr c = *conn;
  ShapePtr master = c->MasterShape();
  ASSERT_TRUE(master);
  // Read from the package as text, so that the expected number follows the sample file and is not
  // written down here.
  std::string master_height = master->CellValue("Height");
  // std::stod throws on an empty string, so the test stops here before the comparisons below
  // convert it.
  ASSERT_FALSE(master_height.empty());
  // Taken after both pages were added, since the SHEETS() row uses it as its expected value.
  double pages = static_cast<double>((*vf)->Pages.size());
  // Width is found in any letter case, but FillForegnd only as spelled: fillforegnd fails. A cell
  // that cannot be read makes the whole formula fail, as LinePattern does here.
  const Case on_a[] = {
      {"WIDTH*0.5", 0, 2},
      {"width*0.5", 0, 2},
      {"Width*Height", 0, 8},
      {"PinX+1", 0, 2.5},
      {"FillForegnd", 0, 3},
      {"fillforegnd", kFails},
      {"LocPinX", 0, 2},
      {"LinePattern", kFails},
      {"Sheet.99!PinX", kFails},
      {"SHEETS()", 0, pages},
      {"HASSHEETS()", 0, 1},
      {"ISTHEMED()", 0, 1},
      {"TheCel!Width", kFails},  // no master
  };
  for (std::size_t index_from : {std::size_t{256}, std::size_t{0}}) {
    // The evaluator holds a plain pointer to the shape, so the ShapePtr has to outlive it.
    FormulaEvaluator ev(a.get());
    ev.indexFrom = index_from;
    for (const Case& k : on_a) Check(ev, k);
  }
  EXPECT_EQ(pages, 3);
  FormulaEvaluator on_c(c.get());
  // 9.25 is exact in binary, so equality needs no tolerance; the ID comes from the shape because
  // it is assigned when the shape is added.
  EXPECT_EQ(on_c.EvalResult("Sheet." + b->ID + "!PinX").Number, 9.25) << "another shape's stored value";
  EXPECT_EQ(on_c.EvalResult("Sheet." + b->ID + "!NoSuchCell").Kind, 2);
  EXPECT_EQ(on_c.EvalResult("TheCel!Height").Number, std::stod(master_height));
  // The prefix is accepted in upper case and without the exclamation mark, with the same result.
  EXPECT_EQ(on_c.EvalResult("THECELHeight").Number, std::stod(master_height));
  // The prefix with no cell name behind it is a failure, not a zero.
  EXPECT_EQ(on_c.EvalResult("TheCel!").Kind, 2);
  // A shape that has neither cell, own or inherited.
  auto doc = ParseXML("<Shape ID='1'><Cell N='Width' V='2'/></Shape>");
  ShapePtr bare = newShape(RootElement(**doc), nullptr, nullptr);
  FormulaEvaluator on_bare(bare.get());
  // Missing cells are not treated alike: LocPinX reads as 0, whereas LinePattern on the next line
  // fails.
  EXPECT_EQ(on_bare.EvalResult("LocPinX").Number, 0);
  EXPECT_EQ(on_bare.EvalResult("LinePattern").Kind, 2);
  EXPECT_EQ(on_bare.EvalResult("SHEETS()").Number, 1) << "no page";
  EXPECT_EQ(CalcValue(*bare, "UPPER(\"ab\")"), 0.0) << "text alone: 0 and success";
  EXPECT_EQ(CalcValue(*bare, "Width*3"), 6.0);
  // CalcValue merges both kinds of failure into nullopt, so a caller cannot tell a division by
  // zero from the unimplemented function below.
  EXPECT_EQ(CalcValue(*bare, "Width/0"), std::nullopt);
  EXPECT_EQ(CalcValue(*bare, "GRAVITY(1)"), std::nullopt);
}

// Lengths, points and directions along outlines, against hand computations.
TEST(VsdxGeometryPath, MeasurementsAlongThePath) {
  // Builds a shape with one Geometry section and returns the XML document along with it. Callers
  // bind both, which keeps the document alive for as long as the shape is used.
  auto make = [](const std::string& rows, double w, double h) {
    auto doc = ParseXML("<Shape ID='1'><Cell N='Width' V='" + fmtFloat(w) + "'/><Cell N='Height' V='" + fmtFloat(h) +
                        "'/><Section N='Geometry' IX='0'>" + rows + "</Section></Shape>");
    // Not an ASSERT, because that returns without a value and this lambda has to return a pair.
    EXPECT_TRUE(doc.has_value());
    auto holder = std::make_shared<std::unique_ptr<XMLDoc>>(std::move(*doc));
    ShapePtr s = newShape(RootElement(**holder), nullptr, nullptr);
    return std::pair{holder, s};
  };
  // Makes one geometry row; extra is inserted after the X and Y cells, which is how the arc rows
  // get their A cell.
  auto row = [](const char* t, const char* ix, double x, double y, const char* extra = "") {
    return std::string("<Row T='") + t + "' IX='" + ix + "'><Cell N='X' V='" + fmtFloat(x) + "'/><Cell N='Y' V='" +
           fmtFloat(y) + "'/>" + extra + "</Row>";
  };
  {
    // A unit square walked counter-clockwise from the origin. The 5 by 5 shape size must not
    // matter, since these rows hold absolute coordinates.
    auto [doc, s] = make(row("MoveTo", "1", 0, 0) + row("LineTo", "2", 1, 0) + row("LineTo", "3", 1, 1) +
                             row("LineTo", "4", 0, 1) + row("LineTo", "5", 0, 0),
                         5, 5);
    ASSERT_TRUE(s->geometry);
    EXPECT_EQ(s->geometry->PathLength(), 4);
    // Half of the length 4 is 2, the end of the second side.
    EXPECT_EQ(s->geometry->PointAlongPath(0.5, 0), (std::pair<double, double>{1, 1}));
    // A positive offset moves to the left of the direction of travel. The corner still counts as
    // part of the upward side, so left means smaller x: 1 - 0.1 = 0.9.
    auto off = s->geometry->PointAlongPath(0.5, 0.1);
    EXPECT_NEAR(off.first, 0.9, 1e-12);
    EXPECT_NEAR(off.second, 1, 1e-12);
    // 0.25 * 4 = 1 lands exactly on the first corner, where the side that ends there decides the
    // angle; 0.3 * 4 = 1.2 is already on the upward side.
    EXPECT_EQ(s->geometry->AngleAlongPath(0.25), 0);
    EXPECT_NEAR(s->geometry->AngleAlongPath(0.3), std::numbers::pi / 2, 1e-15);
    EXPECT_EQ(s->geometry->PointAlongPath(-1, 0), (std::pair<double, double>{0, 0})) << "t below 0: the start";
    // The end point comes back without the offset. Applying 0.5 to the last, downward side would
    // have given (0.5, 0).
    EXPECT_EQ(s->geometry->PointAlongPath(2, 0.5), (std::pair<double, double>{0, 0})) << "past the end";
    FormulaEvaluator ev(s.get());
    EXPECT_EQ(ev.EvalResult("PATHLENGTH()").Number, 4);
    // 0.375 * 4 = 1.5 is halfway up the second side, the point (1, 0.5). The function's number is
    // x, and y is left in pointY.
    EXPECT_EQ(ev.EvalResult("POINTALONGPATH(Geometry1.Path, 0.375)").Number, 1);
    EXPECT_EQ(ev.pointY, 0.5);
    EXPECT_EQ(ev.EvalResult("POINTALONGPATH(x, x)").Kind, 2);
    // 0.6 * 4 = 2.4 is on the third side, which runs toward smaller x.
    EXPECT_NEAR(ev.EvalResult("ANGLEALONGPATH(x, 0.6)").Number, std::numbers::pi, 1e-15);
  }
  {
    auto [doc, s] = make(row("RelMoveTo", "1", 0, 0) + row("RelLineTo", "2", 1, 0) + row("RelLineTo", "3", 1, 1) +
                             row("RelLineTo", "4", 0, 1) + row("RelLineTo", "5", 0, 0),
                         2, 3);
    // Relative rows scale with the shape: x by the width 2 and y by the height 3, so the outline
    // measures 2 + 3 + 2 + 3.
    EXPECT_EQ(s->geometry->PathLength(), 10);
  }
  {
    // Without a MoveTo the path starts at the origin, which gives a 3-4-5 triangle.
    auto [doc, s] = make(row("LineTo", "1", 3, 4), 1, 1);
    auto segs = s->geometry->buildPathSegments();
    ASSERT_EQ(segs.size(), 1u);
    EXPECT_EQ(segs[0].startX, 0);
    EXPECT_EQ(segs[0].length, 5);
  }
  {
    auto [doc, s] = make(row("MoveTo", "1", 0, 0) + row("ArcTo", "2", 2, 0, "<Cell N='A' V='0.5'/>"), 1, 1);
    EXPECT_NEAR(s->geometry->PathLength(), 2.3182380450, 1e-10);
    // The chord is 2 and the bow 0.5, so the radius is (1 + 0.25) / (2 * 0.5) = 1.25 and half the
    // opening angle is asin(1 / 1.25). The length is 2 * 1.25 * asin(0.8).
    EXPECT_NEAR(s->geometry->PathLength(), 2.5 * std::asin(0.8), 1e-15);
    // Halfway along, the arc is at its full bow above the middle of the chord; a negative bow
    // mirrors it below.
    auto mid = interpolateArc(0, 0, 2, 0, 0.5, 0.5);
    EXPECT_NEAR(mid.first, 1, 1e-12);
    EXPECT_NEAR(mid.second, 0.5, 1e-12);
    auto down = interpolateArc(0, 0, 2, 0, -0.5, 0.5);
    EXPECT_NEAR(down.second, -0.5, 1e-12);
    // At the middle of the arc the tangent is parallel to the chord, here angle 0.
    EXPECT_NEAR(arcTangentAngle(0, 0, 2, 0, 0.5, 0.5), 0, 1e-12);
    EXPECT_NEAR(s->geometry->AngleAlongPath(0.5), 0, 1e-12);
  }
  {
    auto [doc, s] = make(row("MoveTo", "1", 0, 0) + row("ArcTo", "2", 2, 0), 1, 1);
    EXPECT_EQ(s->geometry->PathLength(), 2) << "no A cell: a straight segment";
  }
  {
    auto [doc, s] = make(row("MoveTo", "1", 0, 0) + row("Ellipse", "2", 5, 5) + row("InfiniteLine", "3", 7, 7) +
                             row("EllipticalArcTo", "4", 3, 4),
                         1, 1);
    auto segs = s->geometry->buildPathSegments();
    // The Ellipse and InfiniteLine rows add no segment and do not move the current point, so the
    // remaining row runs from (0, 0) to (3, 4). Its length of 5 is the straight distance, and its
    // type is reported in lower case.
    ASSERT_EQ(segs.size(), 1u);
    EXPECT_EQ(segs[0].rowType, "ellipticalarcto");
    EXPECT_EQ(segs[0].length, 5);
  }
  {
    auto [doc, s] = make(row("LineTo", "10", 1, 0) + row("LineTo", "2", 2, 0) + row("LineTo", "x", 3, 0), 1, 1);
    auto rows = s->geometry->SortedRows();
    ASSERT_EQ(rows.size(), 3u);
    // Rows sort by the numeric value of IX, so 2 comes before 10, which text order would reverse;
    // an index that is not a number goes first.
    EXPECT_EQ(rows[0]->Index(), "x");
    EXPECT_EQ(rows[1]->Index(), "2");
    EXPECT_EQ(rows[2]->Index(), "10");
  }
  {
    auto [doc, s] = make(row("MoveTo", "1", 2, 3) + row("LineTo", "2", 2, 3), 1, 1);
    EXPECT_EQ(s->geometry->PathLength(), 0);
    // A path of length 0 has no direction, so the offset of 1 is ignored and the angle below is 0.
    EXPECT_EQ(s->geometry->PointAlongPath(0.5, 1), (std::pair<double, double>{2, 3}));
    EXPECT_EQ(s->geometry->AngleAlongPath(0.5), 0);
  }
  {
    // t below 0 on a bowed arc: the negative fraction reaches the tangent unchanged.
    auto [doc, s] = make(row("MoveTo", "1", 0, 0) + row("ArcTo", "2", 2, 0, "<Cell N='A' V='0.5'/>"), 1, 1);
    double len = s->geometry->PathLength();
    // The expected fraction is the distance -0.5 * len divided by the length of the single
    // segment. Unlike PointAlongPath, which returns the start for a t below 0, the angle is not
    // clamped.
    EXPECT_NEAR(s->geometry->AngleAlongPath(-0.5), arcTangentAngle(0, 0, 2, 0, 0.5, -0.5 * len / len), 1e-15);
  }
}

}  // namespace
}  // namespace lantix::vsdx
