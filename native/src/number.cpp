#include "qv/number.hpp"

#include <bit>
#include <charconv>
#include <cmath>
#include <optional>
#include <stdexcept>

#include "qv/python.hpp"

namespace qv {
namespace {

// Ints up to 2**53 convert to double exactly, so their true quotient rounds
// the way the host's exact algorithm does.
constexpr std::int64_t kExactInDouble = std::int64_t{1} << 53;
constexpr double kTwoTo63 = 9223372036854775808.0;

bool exact_in_double(std::int64_t value) { return value >= -kExactInDouble && value <= kExactInDouble; }

// The order of an int and a float compared exactly, as the host compares them:
// negative, 0 or positive; none when the float is NaN.
std::optional<int> compare_exactly(std::int64_t i, double f) {
  if (std::isnan(f)) return std::nullopt;
  if (f >= kTwoTo63) return -1;
  if (f < -kTwoTo63) return 1;
  const double floor = std::floor(f);
  const auto floor_int = static_cast<std::int64_t>(floor);
  if (i != floor_int) return i < floor_int ? -1 : 1;
  return floor == f ? 0 : -1;  // i is floor(f), below f when f has a fraction
}

// Wide enough for a 53-bit mantissa times 10**22.
__extension__ typedef unsigned __int128 Wide;

constexpr std::uint64_t kPowersOfTen[] = {1ULL,
                                          10ULL,
                                          100ULL,
                                          1000ULL,
                                          10000ULL,
                                          100000ULL,
                                          1000000ULL,
                                          10000000ULL,
                                          100000000ULL,
                                          1000000000ULL,
                                          10000000000ULL,
                                          100000000000ULL,
                                          1000000000000ULL,
                                          10000000000000ULL,
                                          100000000000000ULL,
                                          1000000000000000ULL,
                                          10000000000000000ULL,
                                          100000000000000000ULL,
                                          1000000000000000000ULL,
                                          10000000000000000000ULL};

// 10**places as a double, exact up to 10**22.
constexpr double kDecimalScales[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                     1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// 10**places as an unsigned 128-bit integer (exact up to 10**38).
Wide power_of_ten(int places) {
  if (places < 20) return kPowersOfTen[places];
  return static_cast<Wide>(kPowersOfTen[19]) * kPowersOfTen[places - 19];
}

// round(x, places) through the decimal text: std::to_chars writes x's exact
// decimal expansion correctly rounded (ties to even), std::from_chars reads the
// nearest double back.
double round_through_text(double x, int places) {
  char text[400];
  const auto written = std::to_chars(text, text + sizeof text, x, std::chars_format::fixed, places);
  double result = 0;
  if (written.ec != std::errc() || std::from_chars(text, written.ptr, result).ec != std::errc())
    throw std::runtime_error("round_decimal: a finite double has no decimal text");
  return result;
}

}  // namespace

double round_decimal(double x, int places) {
  if (places < 0 || places > 22) throw std::invalid_argument("round_decimal: places out of 0..22");
  if (!std::isfinite(x)) return x;
  // x = mantissa * 2**exponent exactly.
  const auto bits = std::bit_cast<std::uint64_t>(x);
  const int biased = static_cast<int>((bits >> 52) & 0x7ff);
  std::uint64_t mantissa = bits & ((std::uint64_t{1} << 52) - 1);
  int exponent = -1074;
  if (biased != 0) {
    mantissa |= std::uint64_t{1} << 52;
    exponent = biased - 1075;
  }
  if (exponent >= 0 || mantissa == 0) return x;  // a whole number (or zero) is its own rounding
  const Wide scaled = mantissa * power_of_ten(places);  // below 2**53 * 10**22 < 2**127
  const int shift = -exponent;
  Wide whole = 0;
  if (shift < 128) {
    whole = scaled >> shift;
    const Wide rest = scaled - (whole << shift);
    const Wide half = static_cast<Wide>(1) << (shift - 1);
    if (rest > half || (rest == half && (whole & 1) != 0)) ++whole;
  }  // else scaled < 2**127 <= half: rounds to 0
  // whole / 10**places is one correctly rounded division while both are exact doubles.
  if (whole >= static_cast<Wide>(kExactInDouble)) return round_through_text(x, places);
  const double magnitude = static_cast<double>(static_cast<std::uint64_t>(whole)) / kDecimalScales[places];
  return std::copysign(magnitude, x);
}

Number Number::from_other(py::handle value) {
  PyObject* object = value.ptr();
  if (PyLong_CheckExact(object) || PyBool_Check(object)) {
    int overflow = 0;
    const long long as_int = PyLong_AsLongLongAndOverflow(object, &overflow);
    if (overflow == 0) return Number(static_cast<std::int64_t>(as_int));
  }
  return Number(py::reinterpret_borrow<py::object>(value));
}

py::object Number::other_to_python() const {
  switch (kind_) {
    case Kind::Int: return py::int_(static_cast<long long>(int_));
    case Kind::Float: return py::float_(float_);
    case Kind::Object: break;
  }
  return object_;
}

bool Number::is_nan() const {
  switch (kind_) {
    case Kind::Int: return false;
    case Kind::Float: return std::isnan(float_);
    case Kind::Object: break;
  }
  return qv::is_nan(object_);
}

Number Number::by_host(HostOperation operation, const Number& a, const Number& b) {
  return from(checked(operation(a.to_python().ptr(), b.to_python().ptr())));
}

// `on_ints(a, b, &result)` answers true on overflow, as the __builtin_*_overflow do.
template <typename IntOperation, typename FloatOperation>
Number Number::arithmetic(const Number& a, const Number& b, HostOperation host, IntOperation on_ints,
                          FloatOperation on_floats) {
  if (a.kind_ == Kind::Object || b.kind_ == Kind::Object) return by_host(host, a, b);
  if (a.kind_ == Kind::Int && b.kind_ == Kind::Int) {
    std::int64_t result = 0;
    if (!on_ints(a.int_, b.int_, &result)) return Number(result);
    return by_host(host, a, b);
  }
  return Number(on_floats(a.as_double(), b.as_double()));
}

Number operator+(const Number& a, const Number& b) {
  return Number::arithmetic(
      a, b, PyNumber_Add, [](std::int64_t x, std::int64_t y, std::int64_t* r) { return __builtin_add_overflow(x, y, r); },
      [](double x, double y) { return x + y; });
}

Number operator-(const Number& a, const Number& b) {
  return Number::arithmetic(
      a, b, PyNumber_Subtract,
      [](std::int64_t x, std::int64_t y, std::int64_t* r) { return __builtin_sub_overflow(x, y, r); },
      [](double x, double y) { return x - y; });
}

Number operator*(const Number& a, const Number& b) {
  return Number::arithmetic(
      a, b, PyNumber_Multiply,
      [](std::int64_t x, std::int64_t y, std::int64_t* r) { return __builtin_mul_overflow(x, y, r); },
      [](double x, double y) { return x * y; });
}

Number operator/(const Number& a, const Number& b) {
  using Kind = Number::Kind;
  if (a.kind_ == Kind::Object || b.kind_ == Kind::Object) return Number::by_host(PyNumber_TrueDivide, a, b);
  // A zero divisor goes to the host, which raises its own ZeroDivisionError text.
  if (b.as_double() == 0.0) return Number::by_host(PyNumber_TrueDivide, a, b);
  if (a.kind_ == Kind::Int && b.kind_ == Kind::Int && !(exact_in_double(a.int_) && exact_in_double(b.int_)))
    return Number::by_host(PyNumber_TrueDivide, a, b);
  return Number(a.as_double() / b.as_double());
}

bool operator==(const Number& a, const Number& b) {
  using Kind = Number::Kind;
  if (a.kind_ == Kind::Object || b.kind_ == Kind::Object) return equals(a.to_python(), b.to_python());
  if (a.kind_ == Kind::Int && b.kind_ == Kind::Int) return a.int_ == b.int_;
  if (a.kind_ == Kind::Float && b.kind_ == Kind::Float) return a.float_ == b.float_;
  const std::optional<int> order =
      a.kind_ == Kind::Int ? compare_exactly(a.int_, b.float_) : compare_exactly(b.int_, a.float_);
  return order == 0;
}

bool operator<(const Number& a, const Number& b) {
  using Kind = Number::Kind;
  if (a.kind_ == Kind::Object || b.kind_ == Kind::Object) {
    const int less = checked_status(PyObject_RichCompareBool(a.to_python().ptr(), b.to_python().ptr(), Py_LT));
    return less == 1;
  }
  if (a.kind_ == Kind::Int && b.kind_ == Kind::Int) return a.int_ < b.int_;
  if (a.kind_ == Kind::Float && b.kind_ == Kind::Float) return a.float_ < b.float_;
  // A NaN float is unordered: neither side is less.
  if (a.kind_ == Kind::Int) {
    const std::optional<int> order = compare_exactly(a.int_, b.float_);
    return order && *order < 0;
  }
  const std::optional<int> order = compare_exactly(b.int_, a.float_);
  return order && *order > 0;
}

}  // namespace qv
