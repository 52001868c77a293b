// A Python number computed on in C++ with the host's own arithmetic.
//
// Lot and money arithmetic is hot in a back-test, yet its results must be the
// ones Python gives: a sum of integer quantities started from the integer 0 stays
// an int, an int meeting a float becomes a float, true division gives a float,
// and values of any other type (bool, numpy scalars, Decimal, ints beyond 64
// bits) keep their own rules. Number holds an exact `int` that fits 64 bits and
// an exact `float` natively and computes on them as CPython does (checked 64-bit
// integers, IEEE doubles, exact int/float comparisons); every other value, and
// every integer result that would overflow, goes through the host's operators.
//
//   qv::Number total(0);
//   for (...) total = total + qv::Number::of(quantity);
//   return total.object();          // an int when every quantity was an int
#pragma once
#include <pybind11/pybind11.h>

#include <concepts>
#include <cstdint>

namespace qv {
namespace py = pybind11;

class Number {
 public:
  // A Python int.
  template <std::signed_integral T>
  explicit Number(T value) : kind_(Kind::Int), int_(static_cast<std::int64_t>(value)) {}

  // A Python float.
  static Number real(double value);

  // The value of a Python object; anything but an exact int or float is kept as the object.
  static Number of(py::handle value);

  // The Python object: a new int or float, or the object this number was made from.
  py::object object() const;

  Number operator+(const Number& other) const;
  Number operator-(const Number& other) const;
  Number operator*(const Number& other) const;
  // True division; dividing by zero raises the host's ZeroDivisionError.
  Number operator/(const Number& other) const;
  // The builtin `abs`.
  Number abs() const;

  // Python's comparison operators taken for their truth (NaN compares false).
  bool operator==(const Number& other) const { return compare(other, Py_EQ); }
  bool operator!=(const Number& other) const { return compare(other, Py_NE); }
  bool operator<(const Number& other) const { return compare(other, Py_LT); }
  bool operator<=(const Number& other) const { return compare(other, Py_LE); }
  bool operator>(const Number& other) const { return compare(other, Py_GT); }
  bool operator>=(const Number& other) const { return compare(other, Py_GE); }

 private:
  enum class Kind { Int, Float, Object };

  Number() = default;
  bool native() const { return kind_ != Kind::Object; }
  double as_double() const { return kind_ == Kind::Int ? static_cast<double>(int_) : float_; }
  bool compare(const Number& other, int op) const;
  // The operation done by the host, for values or results the native path cannot hold.
  Number by_host(PyObject* (*operation)(PyObject*, PyObject*), const Number& other) const;

  Kind kind_ = Kind::Int;
  std::int64_t int_ = 0;
  double float_ = 0.0;
  py::object object_;
};

}  // namespace qv
