// BarMap: the bars of the current bar time by instrument code or symbol.
//
// Each instrument's bar is asked of the data proxy once per bar time and kept
// until `update_dt` moves the time; an instrument without a bar gets a fresh
// empty bar over NANDict on every lookup. The instruments the map walks,
// counts and tests are the engine's universe at the moment of the call.
#include <pybind11/pybind11.h>

#include "bar_parts.hpp"
#include "qv/class_builder.hpp"
#include "qv/handling_exception.hpp"
#include "qv/lazy_iterator.hpp"
#include "qv/ordinary_error.hpp"
#include "qv/python.hpp"
#include "qv/names.hpp"

namespace bar {
namespace {

using qv::interned;

py::object universe() { return environment().attr(qv::name<"get_universe">())(); }

using qv::HandlingException;

// Raises `exception_type(message)` marked by the engine as the user's error.
// Raised while `context` is the exception being handled, so the host chains it
// as `raise` inside `except` does, also when the caller is itself handling one.
[[noreturn]] void raise_users(py::handle exception_type, py::object message, py::handle context = py::handle()) {
  py::object exception = qv::lookup("tvquant.utils.exception", "patch_user_exc")(exception_type(message));
  if (!context) qv::raise_instance(exception);
  HandlingException handling(context);
  qv::raise_instance(exception);
}

// Walks the universe fetched now, one entry per step; `each` makes the value.
template <typename Each>
py::object walk_universe(Each each) {
  py::object entries = py::iter(universe());
  return qv::make_lazy_iterator([entries, each]() -> py::object {
    PyObject* entry = PyIter_Next(entries.ptr());
    if (entry == nullptr) {
      if (PyErr_Occurred()) throw py::error_already_set();  // by hand: null alone is the end
      return py::object();
    }
    return each(py::reinterpret_steal<py::object>(entry));
  });
}

py::object bar_of(py::handle self, py::handle key) {
  return qv::checked(PyObject_GetItem(self.ptr(), key.ptr()));  // through the map's own __getitem__
}

}  // namespace

py::object define_bar_map(py::module_ module, py::object bar_object, py::object nan_dict) {
  qv::ClassBuilder builder(module, "BarMap", py::module_::import("builtins").attr(qv::name<"object">()));

  builder.def(
      "__init__",
      [](py::object self, py::object data_proxy, py::object frequency) {
        qv::set<"_dt">(self, py::none());
        qv::set<"_data_proxy">(self, data_proxy);
        qv::set<"_frequency">(self, frequency);
        qv::set<"_cache">(self, py::dict());
      },
      py::arg("self"), py::arg("data_proxy"), py::arg("frequency"));
  builder.def(
      "update_dt",
      [](py::object self, py::object dt) {
        qv::set<"_dt">(self, dt);
        qv::get<"_cache">(self).attr(qv::name<"clear">())();
      },
      py::arg("self"), py::arg("dt"));
  builder.def_field_property("dt", "_dt");

  builder.def("keys", [](py::object self) { return walk_universe([](py::object entry) { return entry; }); },
              py::arg("self"));
  builder.def(
      "items",
      [](py::object self) {
        return walk_universe(
            [self](py::object entry) -> py::object { return py::make_tuple(entry, bar_of(self, entry)); });
      },
      py::arg("self"));
  builder.def(
      "values", [](py::object self) { return walk_universe([self](py::object entry) { return bar_of(self, entry); }); },
      py::arg("self"));
  builder.def(
      "__contains__",
      [](py::object self, py::object o) {
        const int found = qv::checked_status(PySequence_Contains(universe().ptr(), o.ptr()));
        return found == 1;
      },
      py::arg("self"), py::arg("o"));
  builder.def(
      "__len__", [](py::object self) { return py::len(universe()); }, py::arg("self"));

  builder.def(
      "__getitem__",
      [bar_object, nan_dict](py::object self, py::object key) -> py::object {
        if (!PyUnicode_Check(key.ptr()))
          raise_users(PyExc_ValueError, py::str("invalid key {} (use order_book_id please)").format(key));
        py::object data_proxy = self.attr(qv::name<"_data_proxy">());
        py::object instrument = qv::call_method<"instruments">(data_proxy, key);
        if (instrument.is_none())
          raise_users(PyExc_ValueError, py::str("invalid order book id or symbol: {}").format(key));

        py::object order_book_id = instrument.attr(interned("order_book_id"));
        py::dict cache = self.attr(interned("_cache"));
        PyObject* cached = PyDict_GetItemWithError(cache.ptr(), order_book_id.ptr());  // borrowed
        if (cached != nullptr) return py::reinterpret_borrow<py::object>(cached);
        if (PyErr_Occurred()) throw py::error_already_set();  // by hand: null alone is a missing key

        py::object dt = self.attr(qv::name<"_dt">());
        py::object bar;
        try {
          bar = qv::call_method<"get_bar">(data_proxy, order_book_id, dt, self.attr(interned("_frequency")));
        } catch (py::error_already_set& error) {
          if (!qv::is_ordinary(error)) throw;
          py::object failure = error.value();
          // Keep where it failed: the log and the chained context show the traceback.
          if (error.trace()) PyException_SetTraceback(failure.ptr(), error.trace().ptr());
          {
            HandlingException handling(failure);
            qv::lookup("tvquant.utils.logger", "system_log").attr(qv::name<"exception">())(failure);
          }
          py::object translate = qv::lookup("quorvel.mod.stock.utils.i18n", "gettext");
          py::object message = translate("id_or_symbols {} does not exist").attr(qv::name<"format">())(key);
          raise_users(PyExc_KeyError, message, failure);
        }
        // No bar at this time: an empty bar, built anew for every lookup and never kept.
        if (bar.is_none()) return bar_object(instrument, nan_dict, dt);
        cache[order_book_id] = bar;
        return bar;
      },
      py::arg("self"), py::arg("key"));

  builder.def(
      "__repr__",
      [](py::object self) {
        py::list entries(qv::call_method<"keys">(self));
        const bool more = py::len(entries) > 10;
        py::object shown = py::str(", ").attr(qv::name<"join">())(entries[py::slice(0, 10, 1)]);
        if (more) shown = shown + py::str(" ...");
        return py::str("{}({})").format(py::type::handle_of(self).attr(qv::name<"__name__">()), shown);
      },
      py::arg("self"));
  return builder.finish();
}

}  // namespace bar
