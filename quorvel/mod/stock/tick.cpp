// quorvel.mod.stock.tick: TickObject, the read-only view of one quote
// snapshot (last price, day prices, volume, five bid and ask levels).
//
// The view keeps the instrument code and the quote record it was given and
// reads the record again on every access; nothing is cached. The previous
// close and the limits fall back to the instrument's daily bar when the quote
// lacks them, and a false value (0, None) reads as NaN.
#include <pybind11/pybind11.h>

#include <string>

#include "direct_construction.hpp"
#include "instance_dict.hpp"
#include "record_item.hpp"
#include "qv/class_builder.hpp"
#include "qv/module.hpp"
#include "qv/python.hpp"
#include "qv/bar_record.hpp"
#include "qv/names.hpp"

namespace py = pybind11;

namespace {

using qv::interned;

py::object tick_of(py::handle self) { return qv::get<"_tick">(self); }

py::object order_book_id_of(py::handle self) { return qv::get<"_order_book_id">(self); }

// The running environment, through the module's own `Environment`.
py::object environment() {
  return qv::call_method<"get_instance">(qv::global<"quorvel.mod.stock.tick", "Environment">());
}

py::object daily_bar(py::handle self) { return qv::daily_bar(environment(), order_book_id_of(self)); }

// `self._tick[key]`: the quote's own error when it lacks the field.
py::object field(py::handle self, py::handle key) { return record_item::get(tick_of(self), key); }

// The quote's value, else the daily bar's; a false value means none: NaN.
py::object with_fallback(py::handle self, py::handle key) {
  py::object value = record_item::get_or_null(tick_of(self), key);
  if (!value) {
    py::object bar = daily_bar(self);
    // Without a daily bar there is nothing to fall back on.
    if (bar.is_none()) return qv::nan();
    value = qv::call_method<"get">(qv::get<"_data">(bar), key, py::int_(0));
  }
  return qv::is_true(value) ? value : qv::nan();
}

}  // namespace

QV_MODULE(tick, m) {
  m.attr(qv::name<"numpy">()) = py::module_::import("numpy");
  m.attr(qv::name<"pandas">()) = py::module_::import("pandas");
  qv::import_from(m, "tvquant.environment", "Environment");

  qv::ClassBuilder builder(m, "TickObject", py::module_::import("builtins").attr(qv::name<"object">()));
  builder.def(
      "__init__",
      [](py::handle self, py::handle order_book_id, py::handle tick) {
        instance_dict::Fields<"_order_book_id", "_tick">::assign(self, {order_book_id, tick});
      },
      py::arg("self"), py::arg("order_book_id"), py::arg("tick"));

  builder.def_property("order_book_id", [](py::handle self) { return order_book_id_of(self); });
  builder.def_property("datetime",
                       [](py::handle self) { return qv::record_time(field(self, qv::name<"trade_date">())); });

  auto plain = [&builder](const char* property, const char* name) {
    py::handle key = interned(name);
    builder.def_property(property, [key](py::handle self) { return field(self, key); });
  };
  for (const char* name : {"open", "high", "low", "close", "volume", "turnover", "open_interest", "prev_settlement"})
    plain(name, name);
  plain("last", "close");  // the quote's latest price is its close
  for (int level = 1; level <= 5; ++level) {
    const std::string n = std::to_string(level);
    plain(("b" + n).c_str(), ("b" + n + "_p").c_str());
    plain(("b" + n + "_v").c_str(), ("b" + n + "_v").c_str());
    plain(("a" + n).c_str(), ("a" + n + "_p").c_str());
    plain(("a" + n + "_v").c_str(), ("a" + n + "_v").c_str());
  }

  for (const char* name : {"prev_close", "high_limit", "low_limit"}) {
    py::handle key = interned(name);
    builder.def_property(name, [key](py::handle self) { return with_fallback(self, key); });
  }
  builder.def_property("daily_bar", [](py::handle self) { return daily_bar(self); });

  builder.def(
      "__repr__",
      [](py::object self) {
        // Every public attribute in sorted order, properties and attached ones alike.
        py::list names = qv::checked(PyObject_Dir(self.ptr()));
        py::list values;
        py::list shown;
        for (py::handle name : names) {
          if (name.cast<std::string>().starts_with('_')) continue;
          shown.append(name);
          values.append(self.attr(name));
        }
        const py::str pair_format("{0}: {1}");
        py::list pieces;
        for (size_t i = 0; i < shown.size(); ++i) pieces.append(pair_format.format(shown[i], values[i]));
        return py::str("Tick({0})").format(py::str(", ").attr(qv::name<"join">())(pieces));
      },
      py::arg("self"));
  builder.def(
      "__getitem__",
      [](py::object self, py::object key) {
        return qv::checked(PyObject_GetAttr(self.ptr(), key.ptr()));
      },
      py::arg("self"), py::arg("key"));
  // A view is made for every quote.
  direct_construction::enable(builder.finish());
}
