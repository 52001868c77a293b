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
#include "direct_construction.hpp"
#include "instance_dict.hpp"
#include "record_item.hpp"
#include "qv/class_builder.hpp"
#include "qv/python.hpp"
#include "qv/bar_record.hpp"
#include "qv/names.hpp"

namespace bar {
namespace {

using qv::interned;

// The fields of a view, in the order the constructor assigns them. They stay
// in the instance dictionary: `view["_data"]` and `list(view.__dict__)` read it.
using ViewFields = instance_dict::Fields<"_dt", "_data", "_prev_close", "_prev_settlement", "_basis_spread",
                                         "_limit_up", "_limit_down",
                                         // The host's name mangling of the private fields __internal_limit_up/down.
                                         "_BarObject__internal_limit_up", "_BarObject__internal_limit_down",
                                         "_instrument">;

py::object data_of(py::handle self) { return qv::get<"_data">(self); }

py::object instrument_of(py::handle self) { return qv::get<"_instrument">(self); }

py::object order_book_id_of(py::handle self) { return qv::get<"order_book_id">(instrument_of(self)); }

// `self._data[key]`: the record's own error when it lacks the field.
py::object field(py::handle self, py::handle key) { return record_item::get(data_of(self), key); }

template <qv::Text name>
py::object field(py::handle self) {
  return field(self, qv::name<name>());
}

// `self._data.get(name, 0)`.
template <qv::Text name>
py::object field_or_zero(py::handle self) {
  return qv::call_method<"get">(data_of(self), qv::name<name>(), py::int_(0));
}

py::object base_config(py::handle env) { return qv::get<"base">(qv::get<"config">(env)); }

// `value == text`; a plain string compares as one, without the host's dispatch.
bool equals_text(py::handle value, py::handle text) {
  if (PyUnicode_CheckExact(value.ptr())) return value.is(text) || PyUnicode_Compare(value.ptr(), text.ptr()) == 0;
  return qv::equals(value, text);
}

template <qv::Text frequency>
bool run_frequency_is(py::handle env) {
  return equals_text(qv::get<"frequency">(base_config(env)), qv::name<frequency>());
}

bool is_kind(py::handle instrument, py::handle kinds) {
  const int found = qv::checked_status(PySequence_Contains(kinds.ptr(), qv::get<"enum_type">(instrument).ptr()));
  return found == 1;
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
  py::object daily_bar(py::handle self) const {
    py::object env = environment();
    if (run_frequency_is<"1d">(env)) return py::reinterpret_borrow<py::object>(self);
    return qv::daily_bar(env, order_book_id_of(self));
  }

  // The record's limit, else the daily bar's; a limit of 0 means none: NaN.
  template <qv::Text name>
  py::object limit(py::handle self) const {
    py::handle key = qv::name<name>();
    py::object value = record_item::get_or_null(data_of(self), key);
    if (!value) value = qv::call_method<"get">(qv::get<"_data">(daily_bar(self)), key, py::int_(0));
    if (qv::equals(value, py::int_(0))) return qv::nan();
    return value;
  }

  py::object prev_close(py::handle self) const {
    return previous_value<"prev_close", "_prev_close">(self, [&self] {
      py::object env = environment();
      py::object proxy = qv::get<"data_proxy">(env);
      py::object order_book_id = order_book_id_of(self);
      py::object calendar_dt = qv::get<"calendar_dt">(env);
      return qv::call_method<"get_prev_close">(proxy, order_book_id, calendar_dt,
                                               qv::get<"frequency">(base_config(env)));
    });
  }

  py::object prev_settle(py::handle self) const {
    return previous_value<"prev_settle", "_prev_settlement">(self, [&self] {
      py::object env = environment();
      py::object proxy = qv::get<"data_proxy">(env);
      py::object order_book_id = order_book_id_of(self);
      return qv::call_method<"get_prev_settlement">(proxy, order_book_id, qv::get<"calendar_dt">(env));
    });
  }

  bool is_st(py::handle self) const {
    py::object env = environment();
    py::object instrument = instrument_of(self);
    if (is_kind(instrument, imports_->future_kinds)) return false;
    if (!run_frequency_is<"1m">(env)) return flag_is_set(field_or_zero<"is_st">(self));
    // Minute runs ask the data source for the day's stored flag. A bar without
    // a trade date (every empty bar) or with a NaN one has no day to ask about.
    py::object trade_date = record_item::get_or_null(data_of(self), qv::name<"trade_date">());
    if (!trade_date) return false;
    py::object day = qv::checked(PyNumber_FloorDivide(trade_date.ptr(), py::int_(1000000).ptr()));
    if (qv::is_nan(day)) return false;
    py::object source = qv::get<"_data_source">(qv::get<"data_proxy">(env));
    return qv::equals(qv::call_method<"is_st">(source, order_book_id_of(self), qv::to_int(day)), py::int_(1));
  }

  bool is_paused(py::handle self) const {
    if (is_kind(instrument_of(self), imports_->future_kinds)) return false;
    return flag_is_set(field_or_zero<"is_paused">(self));
  }

  py::object bar_status(py::handle self) const {
    const py::object& status = imports_->bar_status;
    if (is_st(self) || is_nan_by_numpy(limit<"high_limit">(self))) return qv::get<"ERROR">(status);
    if (field<"close">(self) >= limit<"high_limit">(self)) return qv::get<"LIMIT_UP">(status);
    if (field<"close">(self) <= limit<"low_limit">(self)) return qv::get<"LIMIT_DOWN">(status);
    return qv::get<"NORMAL">(status);
  }

  // Options and daily runs trade at the open; minute runs at the close.
  py::object last(py::handle self) const {
    if (is_kind(instrument_of(self), imports_->option_kinds)) return field<"open">(self);
    if (run_frequency_is<"1d">(environment())) return field<"open">(self);
    return field<"close">(self);
  }

  py::object basis_spread(py::handle self) const {
    py::object env;
    try {
      return field<"basis_spread">(self);
    } catch (py::error_already_set& error) {
      if (!error.matches(PyExc_KeyError) && !error.matches(PyExc_ValueError)) throw;
      // Only index futures in paper trading compute it; the others lack it.
      if (!qv::equals(qv::get<"type">(instrument_of(self)), py::str("futures"))) throw;
      env = environment();
      if (!qv::equals(qv::get<"run_type">(base_config(env)), imports_->paper_trading)) throw;
    }
    if (!qv::get<"_basis_spread">(self).is_none()) return qv::get<"_basis_spread">(self);
    py::object product = qv::get<"underlying_symbol">(instrument_of(self));
    py::object spread = qv::nan();
    const bool index_future =
        qv::equals(product, py::str("IH")) || qv::equals(product, py::str("IC")) || qv::equals(product, py::str("IF"));
    if (index_future) {
      py::object index_code = qv::get<"INDEX_MAP">(self)[product];
      py::object index_bar =
          qv::call_method<"get_bar">(qv::get<"data_proxy">(env), index_code, py::none(), py::str("1m"));
      // Without the index bar there is nothing to compare with; a later read tries again.
      if (index_bar.is_none()) return qv::nan();
      spread = field<"close">(self) - qv::get<"close">(index_bar);
    }
    instance_dict::Fields<"_basis_spread">::assign(self, {spread});
    return spread;
  }

  py::object datetime(py::handle self) const {
    py::object given = qv::get<"_dt">(self);
    if (!given.is_none()) return given;
    if (is_kind(instrument_of(self), imports_->option_kinds) && run_frequency_is<"1d">(environment()))
      return qv::record_time(field<"date">(self));
    return qv::record_time(field<"trade_date">(self));
  }

  py::object avg_price(py::handle self) const {
    py::object volume = field<"volume">(self);
    if (qv::equals(volume, py::int_(0))) return py::int_(0);
    return qv::checked(PyNumber_Float(field<"turnover">(self).ptr())) / volume;
  }

  py::object mavg(py::handle self, py::object intervals, py::object frequency) const {
    py::object env = environment();
    frequency = history_frequency(frequency);
    py::object bars = qv::get<"data_proxy">(env).attr(qv::name<"fast_history">())(order_book_id_of(self), intervals, frequency,
                                                                 "close", history_end(env, frequency));
    return qv::call_method<"mean">(bars);
  }

  py::object vwap(py::handle self, py::object intervals, py::object frequency) const {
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

  py::str text(py::handle self) const;

 private:
  // The record's value as stored; else the cached answer of the data proxy,
  // asked for when there is none.
  template <qv::Text field_name, qv::Text cache_name, typename Fetch>
  static py::object previous_value(py::handle self, Fetch fetch) {
    py::object value = record_item::get_or_null(data_of(self), qv::name<field_name>());
    if (value) return value;
    // A fetched None leaves the cache empty, so the next read asks again.
    if (qv::get<cache_name>(self).is_none()) instance_dict::Fields<cache_name>::assign(self, {fetch()});
    return qv::get<cache_name>(self);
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
    if ((run_frequency_is<"1m">(env) && qv::equals(frequency, py::str("1d"))) ||
        qv::equals(imports_->execution_context.attr(qv::name<"phase">())(), imports_->before_trading_phase)) {
      end = qv::get<"data_proxy">(env).attr(qv::name<"get_previous_trading_date">())(qv::get<"calendar_dt">(env).attr(qv::name<"date">())());
    }
    return end;
  }

  SharedImports imports_;
};

py::str BarView::text(py::handle self) const {
  std::vector<std::pair<py::object, py::object>> pairs;
  auto add_repr = [&](const char* name) { pairs.emplace_back(py::str(name), py::repr(self.attr(qv::interned(name)))); };
  for (const char* name : {"symbol", "datetime", "high_limit", "low_limit", "prev_close", "avg_price"})
    add_repr(name);

  py::object env = environment();
  py::object symbol = qv::get<"symbol">(self);
  if (run_frequency_is<"1d">(env) && is_kind(qv::get<"data_proxy">(env).attr(qv::name<"instruments">())(symbol),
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
      [imports](py::handle self, py::handle instrument, py::handle data, py::handle dt) {
        py::handle none = Py_None;
        py::handle record = data.is_none() ? py::handle(imports->nan_dict) : data;
        ViewFields::assign(self, {dt, record, none, none, none, none, none, none, none, instrument});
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
    builder.def_property(name, [key](py::handle self) { return field(self, key); });
  }
  builder.def_property("high_limit", [view](py::handle self) { return view->limit<"high_limit">(self); });
  builder.def_property("low_limit", [view](py::handle self) { return view->limit<"low_limit">(self); });
  builder.def_property("prev_close", [view](py::handle self) { return view->prev_close(self); });
  builder.def_property("prev_settle", [view](py::handle self) { return view->prev_settle(self); });
  builder.def_property("daily_bar", [view](py::handle self) { return view->daily_bar(self); });
  builder.def_property("_bar_status", [view](py::handle self) { return view->bar_status(self); });
  builder.def_property("last", [view](py::handle self) { return view->last(self); });
  builder.def_property("basis_spread", [view](py::handle self) { return view->basis_spread(self); });
  builder.def_property("datetime", [view](py::handle self) { return view->datetime(self); });
  builder.def_property("instrument", [](py::handle self) { return instrument_of(self); });
  builder.def_property("symbol", [](py::handle self) { return order_book_id_of(self); });
  builder.def_property("symbol_alias", [](py::handle self) { return qv::get<"symbol">(instrument_of(self)); });
  builder.def_property("is_trading", [](py::handle self) {
    return qv::checked(PyObject_RichCompare(field<"volume">(self).ptr(), py::int_(0).ptr(), Py_GT));
  });
  builder.def_property("avg_price", [view](py::handle self) { return view->avg_price(self); });
  builder.def_property("is_st", [view](py::handle self) { return view->is_st(self); });
  builder.def_property("is_paused", [view](py::handle self) { return view->is_paused(self); });

  builder.def(
      "mavg", [view](py::handle self, py::object intervals, py::object frequency) {
        return view->mavg(self, intervals, frequency);
      },
      py::arg("self"), py::arg("intervals"), py::arg("frequency") = "1d");
  builder.def(
      "vwap", [view](py::handle self, py::object intervals, py::object frequency) {
        return view->vwap(self, intervals, frequency);
      },
      py::arg("self"), py::arg("intervals"), py::arg("frequency") = "1d");
  builder.def("__repr__", [view](py::handle self) { return view->text(self); }, py::arg("self"));
  // The instance's own fields, not its properties: bar["_data"] is the record.
  builder.def(
      "__getitem__", [](py::object self, py::object key) -> py::object { return qv::get<"__dict__">(self)[key]; },
      py::arg("self"), py::arg("key"));
  py::object bar_object = builder.finish();
  // A view is made per instrument on every bar.
  direct_construction::enable(bar_object);
  return bar_object;
}

}  // namespace bar
