#include "qv/lots.hpp"

#include <pybind11/eval.h>

#include "qv/python.hpp"

namespace qv::lots {
namespace {

// `price, quantity = lot` compiled once by the host, for lots that are not a
// two-element tuple or list: it raises exactly the host's unpacking errors.
py::object host_unpack() {
  static py::object* unpack = [] {
    py::dict scope;
    py::exec("def unpack(lot):\n    price, quantity = lot\n    return price, quantity\n", scope);
    // Kept for the life of the process: the interpreter may be finalising
    // when static destructors run.
    return new py::object(scope["unpack"]);
  }();
  return *unpack;
}

// List operations: the list API for a list, the object's own methods (and so
// its own errors) for anything a restored state may have put there instead.
bool has_lots(py::handle lots) {
  if (PyList_CheckExact(lots.ptr())) return PyList_GET_SIZE(lots.ptr()) > 0;
  const int truth = PyObject_IsTrue(lots.ptr());
  if (truth < 0) throw py::error_already_set();
  return truth != 0;
}

py::object pop_last(py::handle lots) {
  if (!PyList_CheckExact(lots.ptr())) return lots.attr("pop")();
  const Py_ssize_t size = PyList_GET_SIZE(lots.ptr());
  auto last = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(lots.ptr(), size - 1));
  if (PyList_SetSlice(lots.ptr(), size - 1, size, nullptr) != 0) throw py::error_already_set();
  return last;
}

void append(py::handle lots, py::handle lot) {
  if (!PyList_CheckExact(lots.ptr())) {
    lots.attr("append")(lot);
  } else if (PyList_Append(lots.ptr(), lot.ptr()) != 0) {
    throw py::error_already_set();
  }
}

}  // namespace

Lot unpack(py::handle lot) {
  PyObject* object = lot.ptr();
  if (PyTuple_CheckExact(object) && PyTuple_GET_SIZE(object) == 2)
    return {Number::of(PyTuple_GET_ITEM(object, 0)), Number::of(PyTuple_GET_ITEM(object, 1))};
  if (PyList_CheckExact(object) && PyList_GET_SIZE(object) == 2)
    return {Number::of(PyList_GET_ITEM(object, 0)), Number::of(PyList_GET_ITEM(object, 1))};
  py::tuple pair = host_unpack()(lot);
  return {Number::of(pair[0]), Number::of(pair[1])};
}

py::tuple pack(const Number& price, const Number& quantity) {
  return py::make_tuple(price.object(), quantity.object());
}

void insert_newest(py::handle lots, py::handle lot) {
  if (!PyList_CheckExact(lots.ptr())) {
    lots.attr("insert")(0, lot);
  } else if (PyList_Insert(lots.ptr(), 0, lot.ptr()) != 0) {
    throw py::error_already_set();
  }
}

const Number& Deferred::get() {
  if (!value_) value_ = Number::of(read_());
  return *value_;
}

Number quantity_sum(py::handle lots, Number total) {
  for (py::handle lot : lots) total = total + unpack(lot).quantity;
  return total;
}

Number value_sum(py::handle lots, Deferred& multiplier, Number total) {
  for (py::handle lot : lots) {
    const Lot taken = unpack(lot);
    total = total + taken.price * taken.quantity * multiplier.get();
  }
  return total;
}

Number value_sum_at(py::handle lots, const Number& price, Deferred& multiplier, Number total) {
  for (py::handle lot : lots) total = total + price * unpack(lot).quantity * multiplier.get();
  return total;
}

Number realized_pnl(const Number& cost_price, const Number& trade_price, bool closing_buy, const Number& consumed,
                    const Number& multiplier) {
  const Number gain = closing_buy ? cost_price - trade_price : trade_price - cost_price;
  return gain * consumed * multiplier;
}

Close::Close(Number quantity, Number trade_price, bool closing_buy, Deferred& multiplier)
    : quantity_(quantity),
      remaining_(std::move(quantity)),
      trade_price_(std::move(trade_price)),
      closing_buy_(closing_buy),
      multiplier_(multiplier) {}

Close::Taken Close::take_last(py::handle lots) {
  Taken taken{unpack(pop_last(lots)), Number(0), std::nullopt};
  taken.consumed = taken.lot.quantity;
  if (taken.lot.quantity > remaining_) {
    taken.consumed = remaining_;
    taken.rest = pack(taken.lot.price, taken.lot.quantity - remaining_);
  }
  return taken;
}

void Close::book(const Taken& taken) {
  remaining_ = remaining_ - taken.consumed;
  realized_ = realized_ + realized_pnl(taken.lot.price, trade_price_, closing_buy_, taken.consumed, multiplier_.get());
}

void Close::take_today(py::handle lots) {
  while (remaining_ > Number(0) && has_lots(lots)) {
    const Taken taken = take_last(lots);
    if (taken.rest) append(lots, *taken.rest);
    book(taken);
  }
}

void Close::take_old(py::handle holder, const char* field) {
  py::object lots = qv::attr(holder, field);
  if (!has_lots(lots)) return;
  bool first = true;
  while (first || (remaining_ > Number(0) && has_lots(lots))) {
    first = false;
    const Taken taken = take_last(lots);
    if (taken.rest && has_lots(lots)) {
      append(lots, *taken.rest);
    } else if (taken.rest) {
      py::list single;
      single.append(*taken.rest);
      qv::attr(holder, field) = single;
    }
    book(taken);
  }
}

}  // namespace qv::lots
