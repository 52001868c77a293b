// quorvel.mod.talvo.data.bar_column_store: the general reader of the bar
// tables of one kind. Every read opens the security's table afresh (under its
// shared lock, through TvBcolz), so a table a writer extended or replaced is
// seen at the next call.
#include <pybind11/pybind11.h>

#include <string>

#include "qv/class_builder.hpp"
#include "qv/module.hpp"
#include "qv/names.hpp"
#include "qv/python.hpp"

namespace py = pybind11;

namespace {

std::string text(const py::handle& value) { return py::str(value).cast<std::string>(); }

// The kind, code and path of a table, for errors that must say which table.
std::string which(const py::object& self, const py::object& code) {
  py::object bz = self.attr("bz");
  return "the " + text(bz.attr("name")) + " table of " + text(code) + " at " +
         text(bz.attr("shm_path")(code));
}

[[noreturn]] void raise_from(PyObject* type, const std::string& message, py::error_already_set& cause) {
  py::object error = py::reinterpret_borrow<py::object>(type)(message);
  error.attr("__cause__") = cause.value();
  PyErr_SetObject(type, error.ptr());
  throw py::error_already_set();
}

py::object init(py::object self, py::object bar_type) {
  py::object bz = py::module_::import("quorvel.mod.talvo.utils.tvbcolz").attr("TvBcolz")(bar_type);
  self.attr("bz") = bz;
  self.attr("fields") = bz.attr("fields");
  return py::none();
}

// The opened table. A missing table is a FileNotFoundError and a table that
// cannot be opened an OSError, each naming the kind, the code and the path.
py::object get_bars_base(py::object self, py::object order_book_id) {
  py::object bz = self.attr("bz");
  py::object path = bz.attr("shm_path")(order_book_id);  // a refused code raises here, before any table
  try {
    return bz.attr("attach")(order_book_id, "r");
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    if (!qv::is_true(py::module_::import("os.path").attr("isdir")(path)))
      raise_from(PyExc_FileNotFoundError, "no " + which(self, order_book_id).substr(4), e);
    raise_from(PyExc_OSError, "cannot open " + which(self, order_book_id) + ": " + text(e.value()), e);
  }
}

py::object slice_fields(py::object self, py::object pd_value, py::object fields) {
  py::object own = self.attr("fields");
  py::list positions;
  for (py::handle name : fields) positions.append(own.attr("index")(name));
  py::module_ np = py::module_::import("numpy");
  py::object all = py::slice(py::none(), py::none(), py::none());
  // A bcolz table has no column selection: its rows are read once, then sliced.
  py::object rows = py::isinstance(pd_value, np.attr("ndarray")) ? pd_value : np.attr("asarray")(pd_value[all]);
  return rows[py::make_tuple(all, positions)];
}

py::object get_bars(py::object self, py::object order_book_id, py::object fields, py::kwargs) {
  py::object pd_value = self.attr("_get_bars_base")(order_book_id);
  if (qv::is_true(fields)) return self.attr("slice_fields")(pd_value, fields);
  return pd_value;
}

py::object get_bar(py::object self, py::object order_book_id, py::object dt) {
  py::object pd_value = self.attr("get_bars")(order_book_id, py::arg("dt") = dt);
  py::dict bar;
  py::object row;
  try {
    if (py::len(pd_value) == 0) return bar;  // nothing stored yet
    // Read from the module at each call, as the name bound at import would be.
    py::object search = qv::global<"quorvel.mod.talvo.data.bar_column_store", "get_divider_fdx">();
    const Py_ssize_t idx = search(pd_value, dt).cast<Py_ssize_t>();
    if (idx < 0) return bar;  // before the first bar: no bar is in force yet
    row = pd_value[py::int_(idx)];
  } catch (py::error_already_set& e) {
    if (e.matches(PyExc_TypeError)) return bar;  // a time that cannot be compared with the stored times
    raise_from(PyExc_OSError, "cannot read " + which(self, order_book_id) + ": " + text(e.value()), e);
  }
  py::iterator cell = py::iter(row);
  for (py::handle name : self.attr("fields")) {
    if (cell == py::iterator::sentinel()) break;
    bar[name] = *cell;
    ++cell;
  }
  return bar;
}

py::object get_date_range(py::object self, py::object order_book_id) {
  py::object pd_value = self.attr("get_bars")(order_book_id);
  py::object first = pd_value[py::make_tuple(0, 0)];
  py::object last = pd_value[py::make_tuple(py::len(pd_value) - 1, 0)];
  return py::make_tuple(first, last);
}

}  // namespace

QV_MODULE(bar_column_store, m) {
  m.attr("tvbcolz") = py::module_::import("quorvel.mod.talvo.utils.tvbcolz");
  qv::import_from(m, "quorvel.mod.talvo.data._cal_search", "get_divider_fdx");
  qv::ClassBuilder(m, "BarColumnStore", py::make_tuple(py::module_::import("builtins").attr("object")))
      .doc("行情数据通用读取方式，缓存方式为bcolz")
      .def("__init__", &init, py::arg("self"), py::arg("bar_type"))
      .def("_get_bars_base", &get_bars_base, py::arg("self"), py::arg("order_book_id"))
      .def("slice_fields", &slice_fields, py::arg("self"), py::arg("pd_value"), py::arg("fields"))
      .def("get_bars", &get_bars, py::arg("self"), py::arg("order_book_id"), py::arg("fields") = py::none())
      .def("get_bar", &get_bar, py::arg("self"), py::arg("order_book_id"), py::arg("dt"))
      .def("get_date_range", &get_date_range, py::arg("self"), py::arg("order_book_id"))
      .finish();
}
