#include "qv/lots.hpp"

#include "qv/python.hpp"
#include "qv/names.hpp"

namespace qv {
namespace {

const Number kZero = Number::integer(0);

Lot lot_of(py::handle entry) {
  // Tuples and lists of two, the usual entries, skip the generic unpacking.
  if ((PyTuple_CheckExact(entry.ptr()) || PyList_CheckExact(entry.ptr())) && PySequence_Fast_GET_SIZE(entry.ptr()) == 2) {
    PyObject** items = PySequence_Fast_ITEMS(entry.ptr());
    return Lot{py::reinterpret_borrow<py::object>(items[0]), Number::from(items[1])};
  }
  std::vector<py::object> pair = unpack(entry, 2);
  return Lot{pair[0], Number::from(pair[1])};
}

// How many lots a list holds when a walk over it starts. Every lot loop runs
// at most that many steps: each step either takes a whole lot or covers what
// is wanted, so a quantity whose comparisons never settle cannot keep a walk
// going for ever.
size_t lot_count(py::handle lots) {
  const Py_ssize_t count = checked_status(PyObject_Size(lots.ptr()));
  return static_cast<size_t>(count);
}

}  // namespace

std::vector<Lot> read_lots(py::handle lot_list) {
  std::vector<Lot> lots;
  if (PyList_CheckExact(lot_list.ptr())) lots.reserve(static_cast<size_t>(PyList_GET_SIZE(lot_list.ptr())));
  for (py::handle entry : lot_list) lots.push_back(lot_of(entry));
  return lots;
}

py::tuple make_lot(py::handle price, const Number& quantity) {
  return py::make_tuple(py::reinterpret_borrow<py::object>(price), quantity.to_python());
}

Number total_quantity(const std::vector<Lot>& lots) {
  Number total = kZero;
  for (const Lot& lot : lots) total = total + lot.quantity;
  return total;
}

Number total_value(const std::vector<Lot>& lots, const std::function<Number()>& factor) {
  Number total = kZero;
  for (const Lot& lot : lots) total = total + Number::from(lot.price) * lot.quantity * factor();
  return total;
}

Take take_oldest(py::handle lots, const Number& wanted) {
  Lot oldest = lot_of(qv::get<"pop">(lots)());
  if (oldest.quantity > wanted) return Take{Lot{oldest.price, wanted}, oldest.quantity - wanted};
  return Take{oldest, std::nullopt};
}

Number take_oldest_first(py::handle lots, Number wanted, const std::function<void(const Lot&)>& on_taken) {
  for (size_t steps = lot_count(lots); steps > 0 && kZero < wanted && is_true(lots); --steps) {
    Take take = take_oldest(lots, wanted);
    if (take.rest) qv::get<"append">(lots)(make_lot(take.taken.price, *take.rest));
    wanted = wanted - take.taken.quantity;
    on_taken(take.taken);
    if (take.rest) break;  // the part taken covered what was wanted
  }
  return wanted;
}

Number take_old_lot(py::handle holder, const char* field, Number wanted,
                    const std::function<void(const Lot&)>& on_taken) {
  py::object lots = qv::attr(holder, field);
  if (!is_true(lots)) return wanted;
  bool first = true;
  for (size_t steps = lot_count(lots); steps > 0 && (first || (kZero < wanted && is_true(lots))); --steps) {
    first = false;
    Take take = take_oldest(lots, wanted);
    if (take.rest && is_true(lots)) {
      qv::get<"append">(lots)(make_lot(take.taken.price, *take.rest));
    } else if (take.rest) {
      py::list single;
      single.append(make_lot(take.taken.price, *take.rest));
      qv::attr(holder, field) = single;
    }
    wanted = wanted - take.taken.quantity;
    on_taken(take.taken);
    if (take.rest) break;  // the part taken covered what was wanted
  }
  return wanted;
}

py::list lots_kept_unsettled(py::handle today_lots, py::handle old_lots) {
  py::list kept;
  for (py::handle lots : {today_lots, old_lots})
    for (py::handle lot : lots) kept.append(lot);
  return kept;
}

void warn_missing_settle_price(py::handle order_book_id) {
  py::str text("{}缺少结算价，持仓保持原价格");
  lookup("tvquant.utils.logger", "user_system_log").attr(qv::name<"warn">())(text.format(order_book_id));
}

Number realized_pnl(const Number& cost_price, const Number& trade_price, bool closing_buy, const Number& quantity,
                    const Number& multiplier) {
  const Number gain = closing_buy ? cost_price - trade_price : trade_price - cost_price;
  return gain * quantity * multiplier;
}

}  // namespace qv
