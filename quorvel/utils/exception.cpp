// quorvel.utils.exception: the system's own exception family.
//
// TVException keeps the value it was raised with in `error`. Its constructor
// stores that value and nothing else: the base exception's initialiser is not
// called, so the argument tuple (and with it the text) is the one the host
// recorded from the positional arguments of the call.
#include <pybind11/pybind11.h>

#include "qv/class_builder.hpp"
#include "qv/module.hpp"
#include "qv/names.hpp"

namespace py = pybind11;

QV_MODULE(exception, m) {
  py::object tv_exception =
      qv::ClassBuilder(m, "TVException", py::reinterpret_borrow<py::object>(PyExc_Exception))
          // Bound as `def __init__(self, error)` binds its arguments, so a call
          // that does not fit fails with the host's own text.
          .def("__init__", [](py::handle self, py::object error) { self.attr(qv::name<"error">()) = error; },
               py::arg("self"), py::arg("error"))
          .finish();
  qv::ClassBuilder(m, "APIException", tv_exception).finish();
  py::object trade_exception = qv::ClassBuilder(m, "TradeException", tv_exception).doc("交易API通用异常").finish();
  qv::ClassBuilder(m, "OrderException", trade_exception).finish();
}
