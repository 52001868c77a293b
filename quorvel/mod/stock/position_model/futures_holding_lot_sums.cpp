// FuturesHolding: sums over lot lists, read in place.
//
// The shared lot helpers (qv/lots.hpp) read a list into C++ values first and
// answer any entry the host can unpack. The lists of a running holding hold
// (price, quantity) tuples of plain ints and floats, which are summed here
// where they lie; any other list goes to the shared helpers, so results,
// types and errors stay theirs.
#include <vector>

#include "futures_holding_members.hpp"
#include "qv/lots.hpp"

namespace futures_holding {
namespace {

bool is_plain_number(PyObject* value) { return PyFloat_CheckExact(value) || PyLong_CheckExact(value); }

// A tuple or list of two plain numbers: unpacking it cannot fail.
bool is_plain_pair(PyObject* entry) {
  if (!(PyTuple_CheckExact(entry) || PyList_CheckExact(entry)) || PySequence_Fast_GET_SIZE(entry) != 2) return false;
  PyObject** pair = PySequence_Fast_ITEMS(entry);
  return is_plain_number(pair[0]) && is_plain_number(pair[1]);
}

// A list of plain pairs: adding its quantities up runs no code of the host's.
bool is_plain(py::handle lots) {
  if (!PyList_CheckExact(lots.ptr())) return false;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(lots.ptr()); ++i)
    if (!is_plain_pair(PyList_GET_ITEM(lots.ptr(), i))) return false;
  return true;
}

// The old lots followed by today's, read by the shared helpers.
std::vector<qv::Lot> read_both(py::handle old_lots, py::handle today_lots) {
  std::vector<qv::Lot> lots = qv::read_lots(old_lots);
  std::vector<qv::Lot> today = qv::read_lots(today_lots);
  lots.insert(lots.end(), today.begin(), today.end());
  return lots;
}

// Σ price × quantity × factor() in list order, every lot at `at_price` when given.
template <typename Factor>
Number value_of(const std::vector<qv::Lot>& lots, const std::optional<Number>& at_price, Factor&& factor) {
  if (!at_price) return qv::total_value(lots, factor);
  Number value = Number::integer(0);
  for (const qv::Lot& lot : lots) value = value + *at_price * lot.quantity * factor();
  return value;
}

}  // namespace

Number lot_quantity(py::handle lots) {
  if (!is_plain(lots)) return qv::total_quantity(qv::read_lots(lots));
  Number total = Number::integer(0);
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(lots.ptr()); ++i)
    total = total + Number::from(PySequence_Fast_ITEMS(PyList_GET_ITEM(lots.ptr(), i))[1]);
  return total;
}

Number lots_value(py::handle old_lots, py::handle today_lots, ContractMultiplier& multiplier,
                  const std::optional<Number>& at_price) {
  if (!is_plain(old_lots) || !is_plain(today_lots))
    return value_of(read_both(old_lots, today_lots), at_price, [&] { return multiplier(); });
  if (PyList_GET_SIZE(old_lots.ptr()) + PyList_GET_SIZE(today_lots.ptr()) == 0) return Number::integer(0);
  // Asked before the loop, as the shared helpers ask it after reading the
  // lots. Asking runs the engine's code, and a multiplier that is not a plain
  // number multiplies through the host: should either change the lists, they
  // are read again the general way.
  const Number factor = multiplier();
  Number value = Number::integer(0);
  for (py::handle lots : {old_lots, today_lots}) {
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(lots.ptr()); ++i) {
      PyObject* entry = PyList_GET_ITEM(lots.ptr(), i);
      if (!is_plain_pair(entry)) return value_of(read_both(old_lots, today_lots), at_price, [&] { return factor; });
      PyObject** pair = PySequence_Fast_ITEMS(entry);
      const Number price = at_price ? *at_price : Number::from(pair[0]);
      value = value + price * Number::from(pair[1]) * factor;
    }
  }
  return value;
}

}  // namespace futures_holding
