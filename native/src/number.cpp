#include "qv/number.hpp"

#include <cmath>

#include "qv/python.hpp"

namespace qv {
namespace {

// Ints up to 2**53 convert to double exactly, so their true quotient rounds
// the way the host's exact algorithm does.
constexpr std::int64_t kExactInDouble = std::int64_t{1} << 53;
constexpr double kTwoTo63 = 9223372036854775808.0;

bool exact_in_double(std::int64_t value) { return value >= -kExactInDouble && value <= kExactInDouble; }

// The int64 value of an integral double inside the int64 range.
bool integral_int64(double value, std::int64_t& out) {
  if (!std::isfinite(value) || value != std::trunc(value) || value >= kTwoTo63 || value < -kTwoTo63) return false;
  out = static_cast<std::int64_t>(value);
  return true;
}

// `i < f` compared exactly, as the host compares an int with a float.
bool int_less_than_float(std::int64_t i, double f) {
  if (std::isnan(f)) return false;
  if (f >= kTwoTo63) return true;
  if (f < -kTwoTo63) return false;
  const double floor = std::floor(f);
  const auto floor_int = static_cast<std::int64_t>(floor);
  return floor == f ? i < floor_int : i <= floor_int;
}

// `f < i` compared exactly.
bool float_less_than_int(double f, std::int64_t i) {
  if (std::isnan(f)) return false;
  if (f >= kTwoTo63) return false;
  if (f < -kTwoTo63) return true;
  const double ceil = std::ceil(f);
  const auto ceil_int = static_cast<std::int64_t>(ceil);
  return ceil == f ? ceil_int < i : ceil_int <= i;
}

}  // namespace

Number Number::from(py::handle value) {
  PyObject* object = value.ptr();
  // Exact types only: a float subclass such as numpy.float64 keeps its own
  // arithmetic (and result type) through the host.
  if (PyFloat_CheckExact(object)) return Number(PyFloat_AS_DOUBLE(object));
  if (PyLong_CheckExact(object) || PyBool_Check(object)) {
    int overflow = 0;
    const long long as_int = PyLong_AsLongLongAndOverflow(object, &overflow);
    if (overflow == 0) return Number(static_cast<std::int64_t>(as_int));
  }
  return Number(py::reinterpret_borrow<py::object>(value));
}

py::object Number::to_python() const {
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

Number Number::by_host(PyObject* (*operation)(PyObject*, PyObject*), const Number& a, const Number& b) {
  py::object result = py::reinterpret_steal<py::object>(operation(a.to_python().ptr(), b.to_python().ptr()));
  if (!result) throw py::error_already_set();
  return from(result);
}

Number operator+(const Number& a, const Number& b) {
  using Kind = Number::Kind;
  if (a.kind_ == Kind::Object || b.kind_ == Kind::Object) return Number::by_host(PyNumber_Add, a, b);
  if (a.kind_ == Kind::Int && b.kind_ == Kind::Int) {
    std::int64_t sum = 0;
    if (!__builtin_add_overflow(a.int_, b.int_, &sum)) return Number(sum);
    return Number::by_host(PyNumber_Add, a, b);
  }
  return Number(a.as_double() + b.as_double());
}

Number operator-(const Number& a, const Number& b) {
  using Kind = Number::Kind;
  if (a.kind_ == Kind::Object || b.kind_ == Kind::Object) return Number::by_host(PyNumber_Subtract, a, b);
  if (a.kind_ == Kind::Int && b.kind_ == Kind::Int) {
    std::int64_t difference = 0;
    if (!__builtin_sub_overflow(a.int_, b.int_, &difference)) return Number(difference);
    return Number::by_host(PyNumber_Subtract, a, b);
  }
  return Number(a.as_double() - b.as_double());
}

Number operator*(const Number& a, const Number& b) {
  using Kind = Number::Kind;
  if (a.kind_ == Kind::Object || b.kind_ == Kind::Object) return Number::by_host(PyNumber_Multiply, a, b);
  if (a.kind_ == Kind::Int && b.kind_ == Kind::Int) {
    std::int64_t product = 0;
    if (!__builtin_mul_overflow(a.int_, b.int_, &product)) return Number(product);
    return Number::by_host(PyNumber_Multiply, a, b);
  }
  return Number(a.as_double() * b.as_double());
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
  const std::int64_t integer = a.kind_ == Kind::Int ? a.int_ : b.int_;
  const double real = a.kind_ == Kind::Float ? a.float_ : b.float_;
  std::int64_t real_as_int = 0;
  return integral_int64(real, real_as_int) && real_as_int == integer;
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
  if (a.kind_ == Kind::Int) return int_less_than_float(a.int_, b.float_);
  return float_less_than_int(a.float_, b.int_);
}

}  // namespace qv
