// `item in container` asked many times of one container, in constant time per
// question where the container is a list or a tuple.
#pragma once
#include <pybind11/pybind11.h>

#include <vector>

namespace qv {
namespace py = pybind11;

// Answers `item in container` as the host's `in` does. A list or a tuple is
// read once into a set of its members, so each question is a hash lookup
// rather than a walk of the whole list (a walk per item of another list is
// quadratic: 100,000 names took most of a minute). Members that cannot be
// hashed, and items that cannot be, are compared one by one, as `in` compares
// them. Any other container (a dict, a set, a mapping of the caller's, a
// text) answers through its own `in`. The container must not change while
// the answers are in use.
class Membership {
 public:
  explicit Membership(py::handle container);
  bool holds(py::handle item) const;

 private:
  py::object container_;
  py::object members_;  // the hashable members as a set; empty: the container answers
  std::vector<py::object> unhashable_;
};

}  // namespace qv
