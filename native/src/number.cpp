#include "qv/number.hpp"

#include <cmath>
#include <optional>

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

}  // namespace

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
  py::object result = py::reinterpret_steal<py::object>(operation(a.to_python().ptr(), b.to_python().ptr()));
  if (!result) throw py::error_already_set();
  return from(result);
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
    const int less = PyObject_RichCompareBool(a.to_python().ptr(), b.to_python().ptr(), Py_LT);
    if (less < 0) throw py::error_already_set();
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
