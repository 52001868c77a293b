// Python's int and float arithmetic, done in C++.
//
// Holdings and accounts compute with numbers whose Python type is part of the
// result: a sum of no lots is the integer 0, a sum of integer quantities stays
// an integer, a price times a quantity is a float, `x / 0` raises
// ZeroDivisionError and NaN spreads. `Number` keeps a Python int that fits 64
// bits or a Python float as a C++ value and applies Python's rules to them:
// int op int stays int (true division gives a float), anything with a float is
// a float, and `==` between an int and a float is exact. Every other value
// (bigger ints, numpy scalars, Decimal) is kept as its object and computed by
// the host, as are the cases C++ cannot answer exactly (an int overflow, a
// division by zero, which raises the host's own error).
//
//   qv::Number total = qv::Number::integer(0);
//   for (const qv::Lot& lot : lots) total = total + lot.quantity;
//   return total.to_python();
#pragma once
#include <pybind11/pybind11.h>

#include <cstdint>
#include <optional>

#include "qv/python.hpp"

namespace qv {
namespace py = pybind11;

class Number {
 public:
  // The value of a Python object; never fails (a non-number is kept as an
  // object and fails when used, with the host's error).
  static Number from(py::handle value) {
    PyObject* object = value.ptr();
    // Exact types only: a float subclass such as numpy.float64 keeps its own
    // arithmetic (and result type) through the host.
    if (PyFloat_CheckExact(object)) return Number(PyFloat_AS_DOUBLE(object));
    std::int64_t small = 0;
    if (PyLong_CheckExact(object) && small_int(object, small)) return Number(small);
    return from_other(value);
  }
  static Number integer(std::int64_t value) { return Number(value); }
  static Number real(double value) { return Number(value); }

  // A Python int or float for a C++ value, the kept object otherwise.
  py::object to_python() const {
    if (kind_ == Kind::Float) return checked(PyFloat_FromDouble(float_));
    return other_to_python();
  }

  bool is_nan() const;
  // The value when it is a Python float.
  std::optional<double> float_value() const {
    return kind_ == Kind::Float ? std::optional<double>(float_) : std::nullopt;
  }
  // Whether the value is a kept object (computed by the host), not a plain int or float.
  bool is_object() const { return kind_ == Kind::Object; }
  // `x == x` as Python would say: false for NaN, true for any other plain number.
  bool equals_itself() const { return *this == *this; }

  friend Number operator+(const Number& a, const Number& b);
  friend Number operator-(const Number& a, const Number& b);
  friend Number operator*(const Number& a, const Number& b);
  // True division.
  friend Number operator/(const Number& a, const Number& b);
  // Python's `==` and `<` (then the truth of the result).
  friend bool operator==(const Number& a, const Number& b);
  friend bool operator<(const Number& a, const Number& b);
  friend bool operator>(const Number& a, const Number& b) { return b < a; }

 private:
  enum class Kind { Int, Float, Object };
  explicit Number(std::int64_t value) : kind_(Kind::Int), int_(value) {}
  explicit Number(double value) : kind_(Kind::Float), float_(value) {}
  explicit Number(py::object value) : kind_(Kind::Object), object_(std::move(value)) {}

  static Number from_other(py::handle value);
  // The value of an int of one internal digit (quantities, counts), read
  // in place; false for a larger one.
  static bool small_int(PyObject* object, std::int64_t& value) {
#if PY_VERSION_HEX >= 0x030C0000
    auto* number = reinterpret_cast<PyLongObject*>(object);
    if (!PyUnstable_Long_IsCompact(number)) return false;
    value = PyUnstable_Long_CompactValue(number);
    return true;
#else
    const Py_ssize_t size = Py_SIZE(object);
    if (size < -1 || size > 1) return false;
    value = size * static_cast<std::int64_t>(reinterpret_cast<PyLongObject*>(object)->ob_digit[0]);
    return true;
#endif
  }
  py::object other_to_python() const;
  double as_double() const { return kind_ == Kind::Int ? static_cast<double>(int_) : float_; }
  using HostOperation = PyObject* (*)(PyObject*, PyObject*);
  // Applies a host operator (PyNumber_Add, ...) to the Python forms of both.
  static Number by_host(HostOperation operation, const Number& a, const Number& b);
  // + - *: the host for kept objects and int overflow, else in C++.
  template <typename IntOperation, typename FloatOperation>
  static Number arithmetic(const Number& a, const Number& b, HostOperation host, IntOperation on_ints,
                           FloatOperation on_floats);

  Kind kind_;
  std::int64_t int_ = 0;
  double float_ = 0.0;
  py::object object_;
};

// `round(x, places)` of a Python float, bit for bit, for places 0 to 22: x's
// exact binary value rounded to that many decimals (ties to even) and read
// back as the nearest double, as the host's correctly rounded decimal
// conversion does. Done in integer arithmetic where the scaled value stays
// below 2**53, through the correctly rounded decimal text otherwise; NaN and
// the infinities round to themselves, a negative value rounding to zero is -0.0.
double round_decimal(double x, int places);

// `a * b` as the host computes it, plain ints and floats in C++.
inline py::object multiply(py::handle a, py::handle b) { return (Number::from(a) * Number::from(b)).to_python(); }

}  // namespace qv
