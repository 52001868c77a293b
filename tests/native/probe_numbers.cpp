// Probes of the Python number rules in C++ (qv::Number) and the lot lists.
#include <pybind11/pybind11.h>

#include <string>

#include "qv/lots.hpp"
#include "qv/number.hpp"

namespace py = pybind11;

void add_number_probes(py::module_& m) {
  // `a <op> b` computed by qv::Number, for comparison with the host's own result.
  m.def("number_op", [](py::object a, const std::string& op, py::object b) -> py::object {
    // Both operands are converted once, before the operator is chosen, so a value that qv::Number
    // cannot take fails whatever `op` is.
    const qv::Number x = qv::Number::from(a), y = qv::Number::from(b);
    if (op == "+") return (x + y).to_python();
    if (op == "-") return (x - y).to_python();
    if (op == "*") return (x * y).to_python();
    if (op == "/") return (x / y).to_python();
    if (op == "==") return py::bool_(x == y);
    if (op == "<") return py::bool_(x < y);
    // Any operator text not matched above is treated as ">", so "a > b" is the fallback
    // comparison.
    return py::bool_(x > y);
  }, py::arg("a"), py::arg("op"), py::arg("b"));
  // `x` arrives as a C++ double, so a Python int is converted to a float before rounding.
  m.def("round_decimal", [](double x, int places) { return qv::round_decimal(x, places); }, py::arg("x"),
        py::arg("places"));
  m.def("number_is_nan", [](py::object a) { return qv::Number::from(a).is_nan(); }, py::arg("a"));
  m.def("lots_total_quantity", [](py::object lots) { return qv::total_quantity(qv::read_lots(lots)).to_python(); },
        py::arg("lots"));
  m.def("lots_total_value", [](py::object lots, py::object factor) {
    // `factor` is called only when total_value asks for it, and each result passes through
    // Number::from.
    return qv::total_value(qv::read_lots(lots), [&] { return qv::Number::from(factor()); }).to_python();
  }, py::arg("lots"), py::arg("factor"));
  // Takes lots oldest first; returns (uncovered quantity, [(price, quantity) taken]).
  m.def("lots_take_oldest_first", [](py::object lots, py::object wanted) {
    py::list taken;
    qv::Number uncovered = qv::take_oldest_first(lots, qv::Number::from(wanted), [&](const qv::Lot& part) {
      // Each part handed to the callback is appended as a lot pair, so `taken` keeps the order in
      // which the parts were taken.
      taken.append(qv::make_lot(part.price, part.quantity));
    });
    return py::make_tuple(uncovered.to_python(), taken);
  }, py::arg("lots"), py::arg("wanted"));
  // Takes the old lot of holder.<field>; returns (quantity still wanted, [(price, quantity) taken]).
  m.def("lots_take_old_lot", [](py::object holder, const std::string& field, py::object wanted) {
    py::list taken;
    // `field.c_str()` stays valid for the whole call, because `field` is this lambda's own string.
    qv::Number left = qv::take_old_lot(holder, field.c_str(), qv::Number::from(wanted), [&](const qv::Lot& part) {
      taken.append(qv::make_lot(part.price, part.quantity));
    });
    return py::make_tuple(left.to_python(), taken);
  }, py::arg("holder"), py::arg("field"), py::arg("wanted"));
  // The Python keyword names (cost_price, trade_price) differ from the lambda's parameter names;
  // the `py::arg` list below sets them.
  m.def("lots_realized_pnl", [](py::object cost, py::object trade, bool closing_buy, py::object quantity,
                                py::object multiplier) {
    return qv::realized_pnl(qv::Number::from(cost), qv::Number::from(trade), closing_buy, qv::Number::from(quantity),
                            qv::Number::from(multiplier)).to_python();
  }, py::arg("cost_price"), py::arg("trade_price"), py::arg("closing_buy"), py::arg("quantity"),
     py::arg("multiplier"));
}
