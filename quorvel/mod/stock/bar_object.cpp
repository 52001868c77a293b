// BarObject: the read-only view of one instrument's bar at one time.
//
// The view reads its record (`_data`) by field name on every access; a few
// values come from the engine instead (limits from the daily bar, previous
// close and settlement from the data proxy, the basis spread of index futures
// in paper trading, the ST flag of minute runs from the data source). Values
// keep their Python types: the record's numbers are returned as stored and
// compared with Python's own operators.
#include <pybind11/pybind11.h>

#include <cmath>
#include <utility>
#include <vector>

#include "bar_parts.hpp"
#include "qv/class_builder.hpp"
#include "qv/python.hpp"
#include "qv/bar_record.hpp"
#include "qv/names.hpp"

namespace bar {
namespace {

using qv::interned;

py::object data_of(py::handle self) {
  static const py::handle name = interned("_data");
  return self.attr(name);
}

py::object instrument_of(py::handle self) {
  static const py::handle name = interned("_instrument");
  return self.attr(name);
}

py::object order_book_id_of(py::handle self) {
  static const py::handle name = interned("order_book_id");
  return instrument_of(self).attr(name);
}

py::object field(py::handle self, const char* name) { return data_of(self)[interned(name)]; }

py::object base_config(py::handle env) {
  static const py::handle config = interned("config"), base = interned("base");
  return env.attr(config).attr(base);
}

bool run_frequency_is(py::handle env, const char* frequency) {
  static const py::handle name = interned("frequency");
  return qv::equals(base_config(env).attr(name), interned(frequency));
}

bool is_kind(py::handle instrument, py::handle kinds) {
  static const py::handle name = interned("enum_type");
  const int found = PySequence_Contains(kinds.ptr(), instrument.attr(name).ptr());
  if (found < 0) throw py::error_already_set();
  return found == 1;
}

bool compares(py::handle a, py::handle b, int op) {
  const int result = PyObject_RichCompareBool(a.ptr(), b.ptr(), op);
  if (result < 0) throw py::error_already_set();
  return result == 1;
}

// A stored ST or paused flag is set when int(flag) == 1. NaN marks an unknown
// flag and counts as not set (int() of NaN would raise).
bool flag_is_set(py::handle flag) {
  if (qv::is_nan(flag)) return false;
  return qv::equals(qv::to_int(flag), py::int_(1));
}

class BarView {
 public:
  explicit BarView(SharedImports imports) : imports_(std::move(imports)) {}

  // The view itself in daily runs; otherwise the data proxy's daily bar.
  py::object daily_bar(py::object self) const {
    py::object env = environment();
    if (run_frequency_is(env, "1d")) return self;
    return qv::daily_bar(env, order_book_id_of(self));
  }

  // The record's limit, else the daily bar's; a limit of 0 means none: NaN.
  py::object limit(py::object self, const char* name) const {
    py::handle key = interned(name);
    py::object value = qv::getitem_or_null(data_of(self), key);
    if (!value) {
      static const py::handle data = interned("_data"), get = interned("get");
      value = daily_bar(self).attr(data).attr(get)(key, 0);
    }
    if (qv::equals(value, py::int_(0))) return qv::nan();
    return value;
  }

  py::object prev_close(py::object self) const {
    return previous_value(self, "prev_close", "_prev_close", [&self] {
      py::object env = environment();
      return qv::get<"data_proxy">(env).attr(qv::name<"get_prev_close">())(order_book_id_of(self), qv::get<"calendar_dt">(env),
                                                           base_config(env).attr(qv::name<"frequency">()));
    });
  }

  py::object prev_settle(py::object self) const {
    return previous_value(self, "prev_settle", "_prev_settlement", [&self] {
      py::object env = environment();
      return qv::get<"data_proxy">(env).attr(qv::name<"get_prev_settlement">())(order_book_id_of(self), qv::get<"calendar_dt">(env));
    });
  }

  bool is_st(py::object self) const {
    py::object env = environment();
    py::object instrument = instrument_of(self);
    if (is_kind(instrument, imports_->future_kinds)) return false;
    if (!run_frequency_is(env, "1m")) {
      static const py::handle get = interned("get");
      return flag_is_set(data_of(self).attr(get)(interned("is_st"), 0));
    }
    // Minute runs ask the data source for the day's stored flag. A bar without
    // a trade date (every empty bar) or with a NaN one has no day to ask about.
    py::object trade_date = qv::getitem_or_null(data_of(self), interned("trade_date"));
    if (!trade_date) return false;
    PyObject* quotient = PyNumber_FloorDivide(trade_date.ptr(), py::int_(1000000).ptr());
    if (quotient == nullptr) throw py::error_already_set();
    py::object day = py::reinterpret_steal<py::object>(quotient);
    if (qv::is_nan(day)) return false;
    py::object source = qv::get<"data_proxy">(env).attr(qv::name<"_data_source">());
    return qv::equals(qv::call_method<"is_st">(source, order_book_id_of(self), qv::to_int(day)), py::int_(1));
  }

  bool is_paused(py::object self) const {
    if (is_kind(instrument_of(self), imports_->future_kinds)) return false;
    static const py::handle get = interned("get");
    return flag_is_set(data_of(self).attr(get)(interned("is_paused"), 0));
  }

  py::object bar_status(py::object self) const {
    const py::object& status = imports_->bar_status;
    if (is_st(self) || is_nan_by_numpy(limit(self, "high_limit"))) return qv::get<"ERROR">(status);
    if (compares(field(self, "close"), limit(self, "high_limit"), Py_GE)) return qv::get<"LIMIT_UP">(status);
    if (compares(field(self, "close"), limit(self, "low_limit"), Py_LE)) return qv::get<"LIMIT_DOWN">(status);
    return qv::get<"NORMAL">(status);
  }

  // Options and daily runs trade at the open; minute runs at the close.
  py::object last(py::object self) const {
    if (is_kind(instrument_of(self), imports_->option_kinds)) return field(self, "open");
    if (run_frequency_is(environment(), "1d")) return field(self, "open");
    return field(self, "close");
  }

  py::object basis_spread(py::object self) const {
    py::object env;
    try {
      return field(self, "basis_spread");
    } catch (py::error_already_set& error) {
      if (!error.matches(PyExc_KeyError) && !error.matches(PyExc_ValueError)) throw;
      // Only index futures in paper trading compute it; the others lack it.
      if (!qv::equals(instrument_of(self).attr(qv::name<"type">()), py::str("futures"))) throw;
      env = environment();
      if (!qv::equals(base_config(env).attr(qv::name<"run_type">()), imports_->paper_trading)) throw;
    }
    static const py::handle cache = interned("_basis_spread");
    if (!self.attr(cache).is_none()) return self.attr(cache);
    py::object product = instrument_of(self).attr(qv::name<"underlying_symbol">());
    py::object spread = qv::nan();
    const bool index_future =
        qv::equals(product, py::str("IH")) || qv::equals(product, py::str("IC")) || qv::equals(product, py::str("IF"));
    if (index_future) {
      py::object index_code = qv::get<"INDEX_MAP">(self)[product];
      py::object index_bar = qv::get<"data_proxy">(env).attr(qv::name<"get_bar">())(index_code, py::none(), "1m");
      // Without the index bar there is nothing to compare with; a later read tries again.
      if (index_bar.is_none()) return qv::nan();
      spread = field(self, "close") - qv::get<"close">(index_bar);
    }
    self.attr(cache) = spread;
    return spread;
  }

  py::object datetime(py::object self) const {
    static const py::handle dt = interned("_dt");
    py::object given = self.attr(dt);
    if (!given.is_none()) return given;
    if (is_kind(instrument_of(self), imports_->option_kinds) && run_frequency_is(environment(), "1d"))
      return qv::record_time(field(self, "date"));
    return qv::record_time(field(self, "trade_date"));
  }

  py::object avg_price(py::object self) const {
    py::object volume = field(self, "volume");
    if (qv::equals(volume, py::int_(0))) return py::int_(0);
    PyObject* turnover = PyNumber_Float(field(self, "turnover").ptr());
    if (turnover == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(turnover) / volume;
  }

  py::object mavg(py::object self, py::object intervals, py::object frequency) const {
    py::object env = environment();
    frequency = history_frequency(frequency);
    py::object bars = qv::get<"data_proxy">(env).attr(qv::name<"fast_history">())(order_book_id_of(self), intervals, frequency,
                                                                 "close", history_end(env, frequency));
    return qv::call_method<"mean">(bars);
  }

  py::object vwap(py::object self, py::object intervals, py::object frequency) const {
    py::object env = environment();
    frequency = history_frequency(frequency);
    py::list fields;
    fields.append("close");
    fields.append("volume");
    py::object bars = qv::get<"data_proxy">(env).attr(qv::name<"fast_history">())(order_book_id_of(self), intervals, frequency,
                                                                 fields, history_end(env, frequency));
    py::object volumes = bars["volume"];
    py::object total = qv::call_method<"sum">(volumes);
    if (qv::equals(total, py::int_(0))) return py::int_(0);
    return imports_->numpy_dot(bars["close"], volumes) / total;
  }

  py::str text(py::object self) const;

 private:
  template <typename Fetch>
  static py::object previous_value(py::object self, const char* field_name, const char* cache_name, Fetch fetch) {
    py::object value = qv::getitem_or_null(data_of(self), interned(field_name));
    if (value) return value;
    py::handle cache = interned(cache_name);
    // A fetched None leaves the cache empty, so the next read asks again.
    if (self.attr(cache).is_none()) self.attr(cache) = fetch();
    return self.attr(cache);
  }

  bool is_nan_by_numpy(py::handle value) const {
    if (PyFloat_Check(value.ptr())) return std::isnan(PyFloat_AS_DOUBLE(value.ptr()));
    return qv::is_true(imports_->numpy_isnan(value));
  }

  static py::object history_frequency(py::object frequency) {
    if (qv::equals(frequency, py::str("day"))) frequency = py::str("1d");
    if (qv::equals(frequency, py::str("minute"))) frequency = py::str("1m");
    return frequency;
  }

  // Daily bars of a minute run, and every history read before trading, end at
  // the previous trading day: today's bar is not complete yet.
  py::object history_end(py::handle env, py::handle frequency) const {
    py::object end = qv::get<"calendar_dt">(env);
    if ((run_frequency_is(env, "1m") && qv::equals(frequency, py::str("1d"))) ||
        qv::equals(imports_->execution_context.attr(qv::name<"phase">())(), imports_->before_trading_phase)) {
      end = qv::get<"data_proxy">(env).attr(qv::name<"get_previous_trading_date">())(qv::get<"calendar_dt">(env).attr(qv::name<"date">())());
    }
    return end;
  }

  SharedImports imports_;
};

py::str BarView::text(py::object self) const {
  std::vector<std::pair<py::object, py::object>> pairs;
  auto add_repr = [&](const char* name) { pairs.emplace_back(py::str(name), py::repr(self.attr(qv::interned(name)))); };
  for (const char* name : {"symbol", "datetime", "high_limit", "low_limit", "prev_close", "avg_price"})
    add_repr(name);

  py::object env = environment();
  py::object symbol = qv::get<"symbol">(self);
  if (run_frequency_is(env, "1d") && is_kind(qv::get<"data_proxy">(env).attr(qv::name<"instruments">())(symbol),
                                             imports_->future_kinds)) {
    add_repr("settle");
    add_repr("prev_settle");
  }
  if (is_kind(qv::get<"data_proxy">(env).attr(qv::name<"instruments">())(symbol), imports_->equity_kinds)) {
    add_repr("is_st");
    add_repr("is_paused");
  }

  const py::str pair_format("{0}: {1}");
  auto joined = [&]() {
    py::list pieces;
    for (const auto& [name, value] : pairs) pieces.append(pair_format.format(name, value));
    return py::str(", ").attr(qv::name<"join">())(pieces);
  };
  if (qv::is_true(qv::get<"is_st">(self))) {
    pairs.emplace_back(py::str("error"), py::repr(py::str("DATA UNAVAILABLE")));
    return py::str("Bar({0})").format(joined() + py::str(" NaN BAR"));
  }

  static const char* const display_fields[] = {"symbol",     "open",      "close",      "volume",
                                               "turnover",   "datetime",  "high_limit", "low_limit",
                                               "prev_close", "avg_price", "is_st",      "is_paused"};
  py::object data = data_of(self);
  py::object record_fields = PyDict_Check(data.ptr()) ? py::object(data) : py::object(qv::get<"dtype">(data).attr(qv::name<"names">()));
  for (py::handle name : record_fields) {
    for (const char* shown : display_fields) {
      if (qv::equals(name, py::str(shown))) {
        pairs.emplace_back(py::reinterpret_borrow<py::object>(name), self.attr(name));
        break;
      }
    }
  }
  return py::str("Bar({0})").format(joined());
}

}  // namespace

py::object define_bar_object(py::module_ module, SharedImports imports) {
  auto view = std::make_shared<const BarView>(imports);
  qv::ClassBuilder builder(module, "BarObject", py::module_::import("builtins").attr(qv::name<"object">()));

  builder.def(
      "__init__",
      [imports](py::object self, py::object instrument, py::object data, py::object dt) {
        self.attr(interned("_dt")) = dt;
        self.attr(interned("_data")) = data.is_none() ? imports->nan_dict : data;
        self.attr(interned("_prev_close")) = py::none();
        self.attr(interned("_prev_settlement")) = py::none();
        self.attr(interned("_basis_spread")) = py::none();
        self.attr(interned("_limit_up")) = py::none();
        self.attr(interned("_limit_down")) = py::none();
        // The host's name mangling of the private fields __internal_limit_up/down.
        self.attr(interned("_BarObject__internal_limit_up")) = py::none();
        self.attr(interned("_BarObject__internal_limit_down")) = py::none();
        self.attr(interned("_instrument")) = instrument;
      },
      py::arg("self"), py::arg("instrument"), py::arg("data"), py::arg("dt") = py::none());

  py::dict index_map;
  index_map["IF"] = "000300.XSHG";
  index_map["IH"] = "000016.XSHG";
  index_map["IC"] = "000905.XSHG";
  builder.attr("INDEX_MAP", index_map);

  for (const char* name : {"open", "close", "low", "high", "volume", "turnover", "discount_rate", "acc_net_value",
                           "unit_net_value", "settle", "open_interest"}) {
    py::handle key = interned(name);
    builder.def_property(name, [key](py::object self) -> py::object { return data_of(self)[key]; });
  }
  builder.def_property("high_limit", [view](py::object self) { return view->limit(self, "high_limit"); });
  builder.def_property("low_limit", [view](py::object self) { return view->limit(self, "low_limit"); });
  builder.def_property("prev_close", [view](py::object self) { return view->prev_close(self); });
  builder.def_property("prev_settle", [view](py::object self) { return view->prev_settle(self); });
  builder.def_property("daily_bar", [view](py::object self) { return view->daily_bar(self); });
  builder.def_property("_bar_status", [view](py::object self) { return view->bar_status(self); });
  builder.def_property("last", [view](py::object self) { return view->last(self); });
  builder.def_property("basis_spread", [view](py::object self) { return view->basis_spread(self); });
  builder.def_property("datetime", [view](py::object self) { return view->datetime(self); });
  builder.def_property("instrument", [](py::object self) { return instrument_of(self); });
  builder.def_property("symbol", [](py::object self) { return order_book_id_of(self); });
  builder.def_property("symbol_alias", [](py::object self) { return instrument_of(self).attr(qv::name<"symbol">()); });
  builder.def_property("is_trading", [](py::object self) {
    PyObject* result = PyObject_RichCompare(field(self, "volume").ptr(), py::int_(0).ptr(), Py_GT);
    if (result == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(result);
  });
  builder.def_property("avg_price", [view](py::object self) { return view->avg_price(self); });
  builder.def_property("is_st", [view](py::object self) { return view->is_st(self); });
  builder.def_property("is_paused", [view](py::object self) { return view->is_paused(self); });

  builder.def(
      "mavg", [view](py::object self, py::object intervals, py::object frequency) {
        return view->mavg(self, intervals, frequency);
      },
      py::arg("self"), py::arg("intervals"), py::arg("frequency") = "1d");
  builder.def(
      "vwap", [view](py::object self, py::object intervals, py::object frequency) {
        return view->vwap(self, intervals, frequency);
      },
      py::arg("self"), py::arg("intervals"), py::arg("frequency") = "1d");
  builder.def("__repr__", [view](py::object self) { return view->text(self); }, py::arg("self"));
  // The instance's own fields, not its properties: bar["_data"] is the record.
  builder.def(
      "__getitem__", [](py::object self, py::object key) -> py::object { return qv::get<"__dict__">(self)[key]; },
      py::arg("self"), py::arg("key"));
  return builder.finish();
}

}  // namespace bar
