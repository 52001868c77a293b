#include "qv/number.hpp"

#include <cmath>
#include <limits>

namespace qv {
namespace {

// Integers of at most 53 bits are exact as doubles; CPython takes its fast
// double path for them too (int/int true division, int-float comparison).
constexpr std::int64_t kExactInDouble = std::int64_t{1} << 53;

bool exact_in_double(std::int64_t value) { return value >= -kExactInDouble && value <= kExactInDouble; }

template <typename T>
bool compare_native(T a, T b, int op) {
  switch (op) {
    case Py_EQ: return a == b;
    case Py_NE: return a != b;
    case Py_LT: return a < b;
    case Py_LE: return a <= b;
    case Py_GT: return a > b;
    default: return a >= b;
  }
}

}  // namespace

Number Number::real(double value) {
  Number number;
  number.kind_ = Kind::Float;
  number.float_ = value;
  return number;
}

Number Number::of(py::handle value) {
  if (PyLong_CheckExact(value.ptr())) {
    int overflow = 0;
    const long long as_integer = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
    if (overflow == 0) return Number(static_cast<std::int64_t>(as_integer));
  } else if (PyFloat_CheckExact(value.ptr())) {
    return real(PyFloat_AS_DOUBLE(value.ptr()));
  }
  Number number;
  number.kind_ = Kind::Object;
  number.object_ = py::reinterpret_borrow<py::object>(value);
  return number;
}

py::object Number::object() const {
  switch (kind_) {
    case Kind::Int: return py::int_(static_cast<long long>(int_));
    case Kind::Float: return py::float_(float_);
    default: return object_;
  }
}

Number Number::by_host(PyObject* (*operation)(PyObject*, PyObject*), const Number& other) const {
  PyObject* result = operation(object().ptr(), other.object().ptr());
  if (result == nullptr) throw py::error_already_set();
  return of(py::reinterpret_steal<py::object>(result));
}

Number Number::operator+(const Number& other) const {
  if (kind_ == Kind::Int && other.kind_ == Kind::Int) {
    std::int64_t sum = 0;
    if (!__builtin_add_overflow(int_, other.int_, &sum)) return Number(sum);
  } else if (native() && other.native()) {
    return real(as_double() + other.as_double());
  }
  return by_host(PyNumber_Add, other);
}

Number Number::operator-(const Number& other) const {
  if (kind_ == Kind::Int && other.kind_ == Kind::Int) {
    std::int64_t difference = 0;
    if (!__builtin_sub_overflow(int_, other.int_, &difference)) return Number(difference);
  } else if (native() && other.native()) {
    return real(as_double() - other.as_double());
  }
  return by_host(PyNumber_Subtract, other);
}

Number Number::operator*(const Number& other) const {
  if (kind_ == Kind::Int && other.kind_ == Kind::Int) {
    std::int64_t product = 0;
    if (!__builtin_mul_overflow(int_, other.int_, &product)) return Number(product);
  } else if (native() && other.native()) {
    return real(as_double() * other.as_double());
  }
  return by_host(PyNumber_Multiply, other);
}

Number Number::operator/(const Number& other) const {
  // A zero divisor goes to the host, which raises its own ZeroDivisionError.
  if (native() && other.native() && other.as_double() != 0.0) {
    if (kind_ == Kind::Float || other.kind_ == Kind::Float) return real(as_double() / other.as_double());
    if (exact_in_double(int_) && exact_in_double(other.int_))
      return real(static_cast<double>(int_) / static_cast<double>(other.int_));
  }
  return by_host(PyNumber_TrueDivide, other);
}

Number Number::abs() const {
  if (kind_ == Kind::Float) return real(std::fabs(float_));
  if (kind_ == Kind::Int && int_ != std::numeric_limits<std::int64_t>::min()) return Number(int_ < 0 ? -int_ : int_);
  PyObject* result = PyNumber_Absolute(object().ptr());
  if (result == nullptr) throw py::error_already_set();
  return of(py::reinterpret_steal<py::object>(result));
}

bool Number::compare(const Number& other, int op) const {
  if (kind_ == Kind::Int && other.kind_ == Kind::Int) return compare_native(int_, other.int_, op);
  if (kind_ == Kind::Float && other.kind_ == Kind::Float) return compare_native(float_, other.float_, op);
  // An int meets a float: exact as doubles while the int has at most 53 bits.
  if (native() && other.native() && (kind_ == Kind::Float || exact_in_double(int_)) &&
      (other.kind_ == Kind::Float || exact_in_double(other.int_)))
    return compare_native(as_double(), other.as_double(), op);
  PyObject* result = PyObject_RichCompare(object().ptr(), other.object().ptr(), op);
  if (result == nullptr) throw py::error_already_set();
  const int truth = PyObject_IsTrue(result);
  Py_DECREF(result);
  if (truth < 0) throw py::error_already_set();
  return truth != 0;
}

}  // namespace qv
