// The tick store: the ticks of one security over a time range, or the last n
// up to a time, as a frame whose "trade_date" column holds date-times. The
// reading itself is the package's extra column store's, the base class.
#include <pybind11/pybind11.h>

#include "equity_bar_store_parts.hpp"
#include "qv/class_builder.hpp"
#include "qv/kept.hpp"
#include "qv/names.hpp"
#include "qv/python.hpp"

namespace equity_bar_store {
namespace {

// The base class, fixed when the class is made (the module body asks first).
const py::object& base_class() {
  return qv::kept_for_process([] { return globals.get<"ExtraBcolzStore">(); });
}

py::object init(py::object self, py::object bar_type, py::object instrument_dict) {
  base_class().attr("__init__")(self, bar_type);
  self.attr("instrument_dict") = instrument_dict;
  return py::none();
}

py::object get_ticks(py::object self, py::object order_book_id, py::object start_date, py::object end_date,
                     py::object fields, py::object bar_count) {
  py::object pd = globals.get<"pd">();
  py::object timestamp = pd.attr("Timestamp");
  py::object end = timestamp(end_date);
  py::object names = qv::is_true(fields) ? fields : py::object(self.attr("fields"));
  py::str time_column("trade_date");
  const int has_time = qv::checked_status(PySequence_Contains(names.ptr(), time_column.ptr()));
  if (has_time == 0) {
    // A new list: neither the caller's list nor the store's is changed. A
    // tuple cannot be joined to it and raises the host's TypeError.
    py::list front;
    front.append(time_column);
    names = qv::checked(PyNumber_Add(front.ptr(), names.ptr()));
  }
  py::object pd_value;
  if (qv::is_true(bar_count)) {
    pd_value = qv::attr(self, "history_bars")(order_book_id, names, bar_count, qv::get<"value">(end));
  } else {
    py::object start = timestamp(start_date);
    pd_value = qv::attr(self, "date_range_bars")(order_book_id, names, qv::get<"value">(start), qv::get<"value">(end));
  }
  py::object times = pd_value[time_column];
  pd_value[time_column] = qv::call_method<"astype">(times, "datetime64[ns]");
  return pd.attr("DataFrame")(pd_value, py::arg("columns") = names);
}

}  // namespace

void add_tick_store(py::module_& m) {
  qv::ClassBuilder(m, "StockTickColumnStore", py::make_tuple(base_class()))
      .def("__init__", &init, py::arg("self"), py::arg("bar_type"), py::arg("instrument_dict"))
      .def("get_ticks", &get_ticks, py::arg("self"), py::arg("order_book_id"), py::arg("start_date"),
           py::arg("end_date"), py::arg("fields") = py::none(), py::arg("bar_count") = 0)
      .finish();
}

}  // namespace equity_bar_store
