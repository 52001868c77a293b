// Drives qv::Number, the lot-list helpers and the attribute and comparison
// helpers as the holdings use them.
#include <pybind11/pybind11.h>

#include <string>

#include "qv/lots.hpp"
#include "qv/module.hpp"
#include "qv/number.hpp"
#include "qv/python.hpp"

namespace py = pybind11;
using qv::Number;

namespace {

// Both operands go through Number::of before the operator is chosen; any op other than "+", "-" or
// "*" divides, so "%" or an empty string gives a / b.
py::object arithmetic(const std::string& op, py::object a, py::object b) {
  const Number x = Number::of(a);
  const Number y = Number::of(b);
  if (op == "+") return (x + y).object();
  if (op == "-") return (x - y).object();
  if (op == "*") return (x * y).object();
  return (x / y).object();
}

// As in arithmetic, the last case catches every unlisted op: "=>" or "" is evaluated as x >= y.
bool comparison(const std::string& op, py::object a, py::object b) {
  const Number x = Number::of(a);
  const Number y = Number::of(b);
  if (op == "==") return x == y;
  if (op == "!=") return x != y;
  if (op == "<") return x < y;
  if (op == "<=") return x <= y;
  if (op == ">") return x > y;
  return x >= y;
}

// The multiplier comes from a callable, so tests can count and fail its reads.
qv::lots::Deferred deferred(py::object read) {
  // The lambda keeps its own reference to `read` and returns whatever the callable gives,
  // unconverted; each invocation calls it once, so a test can count reads or make one raise.
  return qv::lots::Deferred([read] { return read(); });
}

// Closes `quantity` from holder.old / holder.today in the given order; returns
// (realised profit, quantity not found).
py::tuple close_lots(py::object holder, py::object quantity, py::object price, bool closing_buy, py::object multiplier,
                bool old_first) {
  qv::lots::Deferred read = deferred(multiplier);
  qv::lots::Close closing(Number::of(quantity), Number::of(price), closing_buy, read);
  // The order follows old_first: true takes from the old lots and then today's, false the reverse.
  // take_old receives the holder and the name "old", while take_today receives the value of
  // holder.today, read when that call is made.
  if (old_first) closing.take_old(holder, "old");
  closing.take_today(holder.attr("today"));
  if (!old_first) closing.take_old(holder, "old");
  // Both results come from the one Close object after both takes and are returned as Python
  // objects in the order (realised, remaining).
  return py::make_tuple(closing.realized().object(), closing.remaining().object());
}

}  // namespace

QV_MODULE(_qv_lots_probe, m) {
  m.def("arithmetic", &arithmetic, py::arg("op"), py::arg("a"), py::arg("b"));
  m.def("comparison", &comparison, py::arg("op"), py::arg("a"), py::arg("b"));
  m.def("absolute", [](py::object a) { return Number::of(a).abs().object(); }, py::arg("a"));
  m.def("quantity_sum", [](py::object lots) { return qv::lots::quantity_sum(lots).object(); }, py::arg("lots"));
  m.def("value_sum",
        [](py::object lots, py::object multiplier) {
          // Same Deferred wrapping as close_lots, so value_sum reads the multiplier through the
          // test's callable.
          qv::lots::Deferred read = deferred(multiplier);
          return qv::lots::value_sum(lots, read).object();
        },
        py::arg("lots"), py::arg("multiplier"));
  m.def("insert_newest", [](py::object lots, py::object lot) { qv::lots::insert_newest(lots, lot); }, py::arg("lots"),
        py::arg("lot"));
  m.def("equal", [](py::object a, py::object b) { return qv::equal(a, b); }, py::arg("a"), py::arg("b"));
  m.def("truth", [](py::object value) { return qv::truth(value); }, py::arg("value"));
  m.def("get_attr", [](py::object obj, const std::string& name) -> py::object { return qv::attr(obj, name.c_str()); },
        py::arg("obj"), py::arg("name"));
  m.def("set_attr",
        [](py::object obj, const std::string& name, py::object value) { qv::attr(obj, name.c_str()) = value; },
        py::arg("obj"), py::arg("name"), py::arg("value"));
  m.def("close", &close_lots, py::arg("holder"), py::arg("quantity"), py::arg("price"), py::arg("closing_buy"),
        py::arg("multiplier"), py::arg("old_first"));
}
