// quorvel.mod.stock.data.quick_feed: QuickFeed, the one data source of the
// process. It routes every read to the bar, tick, history or reference store
// of the instrument's kind, and answers the calendar, instrument and daily
// questions of the engine and the study functions.
//
// This file: the module body, the one-instance construction and the
// instrument catalogue; the time conversions every part shares.
#include <pybind11/pybind11.h>
#include <datetime.h>

#include <cmath>
#include <string>
#include <unordered_map>

#include "qv/fast_function.hpp"
#include "qv/module.hpp"
#include "qv/names.hpp"
#include "qv/python.hpp"
#include "quick_feed_parts.hpp"

namespace quick_feed {

qv::ModuleGlobals globals;
const char* const kModule = "quorvel.mod.stock.data.quick_feed";

[[noreturn]] void not_implemented() { qv::raise(PyExc_NotImplementedError); }

// ---- times ----------------------------------------------------------------------------------------

int64_t floor_div(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

int64_t midnight_ns(int year, int month, int day) {
  // Days from 1970-01-01 of a proleptic Gregorian date.
  const int y = year - (month <= 2 ? 1 : 0);
  const int era = (y >= 0 ? y : y - 399) / 400;
  const int yoe = y - era * 400;
  const int mp = (month + 9) % 12;
  const int doy = (153 * mp + 2) / 5 + day - 1;
  const int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  const int64_t days = static_cast<int64_t>(era) * 146097 + doe - 719468;
  return days * kDay;
}

namespace {

// A date-time of exactly the host's type without a time zone: its value is
// what pandas gives it, computed here without building a Timestamp.
bool plain_datetime(py::handle value) {
  if (!PyDateTime_CheckExact(value.ptr())) return false;
  return PyDateTime_DATE_GET_TZINFO(value.ptr()) == Py_None;
}

int64_t plain_datetime_ns(py::handle value, bool midnight) {
  PyObject* v = value.ptr();
  int64_t ns = midnight_ns(PyDateTime_GET_YEAR(v), PyDateTime_GET_MONTH(v), PyDateTime_GET_DAY(v));
  if (midnight) return ns;
  const int64_t seconds = PyDateTime_DATE_GET_HOUR(v) * 3600LL + PyDateTime_DATE_GET_MINUTE(v) * 60LL +
                          PyDateTime_DATE_GET_SECOND(v);
  return ns + seconds * 1000000000LL + PyDateTime_DATE_GET_MICROSECOND(v) * 1000LL;
}

}  // namespace

int64_t timestamp_ns(py::handle value, bool midnight) {
  if (plain_datetime(value)) return plain_datetime_ns(value, midnight);
  py::object pd = globals.get<"pd">();
  py::object stamp_type = qv::get<"Timestamp">(pd);
  if (Py_TYPE(value.ptr()) == reinterpret_cast<PyTypeObject*>(stamp_type.ptr()) &&
      PyDateTime_DATE_GET_TZINFO(value.ptr()) == Py_None) {
    // A time stamp without a time zone is its own Timestamp: its nanoseconds,
    // cut to the midnight that starts its day as `normalize` cuts them.
    const int64_t ns = qv::get<"value">(value).cast<int64_t>();
    return midnight ? floor_div(ns, kDay) * kDay : ns;
  }
  py::object stamp = stamp_type(value);
  // Not-a-time has no day to cut to: it stays itself under every converter.
  if (midnight && !stamp.is(pd.attr("NaT"))) stamp = qv::call_method<"normalize">(stamp);
  return qv::get<"value">(stamp).cast<int64_t>();
}

namespace {

// The time stamps made for calendar days, by their nanoseconds: a time stamp
// cannot be changed, so the one made for a day answers every later ask of it.
// Made afresh (and the kept ones let go) when the module's `pd.Timestamp` is
// another class; at most kMaxStamps are kept, then they are let go together.
struct Stamps {
  py::object type;
  std::unordered_map<int64_t, py::object> by_ns;
};
constexpr size_t kMaxStamps = 1 << 16;

Stamps& stamps() {
  // Kept for the life of the process: nothing is freed after the interpreter has gone.
  static Stamps* held = new Stamps();
  return *held;
}

}  // namespace

py::object timestamp(int64_t nanoseconds) {
  py::object type = qv::get<"Timestamp">(globals.get<"pd">());
  Stamps& kept = stamps();
  if (!kept.type.is(type)) {
    kept.by_ns.clear();
    kept.type = type;
  }
  auto found = kept.by_ns.find(nanoseconds);
  if (found != kept.by_ns.end()) return found->second;
  py::object made = type(nanoseconds);
  if (kept.by_ns.size() >= kMaxStamps) kept.by_ns.clear();
  kept.by_ns.emplace(nanoseconds, made);
  return made;
}

int64_t date_of_ns(py::handle value) {
  if (plain_datetime(value)) return plain_datetime_ns(value, true);
  py::object day = qv::call_method<"date">(value);
  PyObject* d = day.ptr();
  if (!PyDate_Check(d)) return timestamp_ns(day, true);
  return midnight_ns(PyDateTime_GET_YEAR(d), PyDateTime_GET_MONTH(d), PyDateTime_GET_DAY(d));
}

// An int64 limit and a stored double compared as the numbers they are: the
// double's floor (or ceiling) is an integer that converts exactly.
bool at_most(double value, int64_t limit) {
  if (value != value) return false;
  if (value < -9.2e18) return true;
  if (value >= 9.2e18) return false;
  return static_cast<int64_t>(std::floor(value)) <= limit;
}

bool at_least(double value, int64_t limit) {
  if (value != value) return false;
  if (value >= 9.2e18) return true;
  if (value < -9.2e18) return false;
  return static_cast<int64_t>(std::ceil(value)) >= limit;
}

py::dict make_converters() {
  py::dict converters;
  converters["d"] = qv::make_fast_function(
      [](py::handle x) -> py::object { return py::int_(timestamp_ns(x, true)); },
      {"<lambda>", "QuickFeed._init.<locals>.<lambda>", py::str(kModule), py::none()}, {{"x"}});
  py::object full = qv::make_fast_function(
      [](py::handle x) -> py::object { return py::int_(timestamp_ns(x, false)); },
      {"<lambda>", "QuickFeed._init.<locals>.<lambda>", py::str(kModule), py::none()}, {{"x"}});
  converters["m"] = full;
  converters["t"] = full;
  return converters;
}

namespace {

// ---- construction ---------------------------------------------------------------------------------

// Store keys in order, with the store class (module global) and the data kind.
struct StoreEntry {
  const char* key;
  bool tick;
  const char* kind;
};
constexpr StoreEntry kStores[] = {
    {"stock_d", false, "daily"},          {"stock_m", false, "minute"},        {"stock_k", true, "tick"},
    {"futures_d", false, "daily_futures"}, {"futures_m", false, "minute_futures"}, {"fund_d", false, "daily_fund"},
    {"fund_m", false, "minute"},          {"repo_d", false, "daily_repo"},     {"repo_m", false, "minute_repo"},
    {"option_d", false, "daily_option"},  {"option_m", false, "minute_option"},
};
constexpr const char* kExtraTables[] = {"index_stocks", "symbol_industry", "concept_stocks", "industry_stocks",
                                        "index_weight", "mtss",            "money_flow",     "fund_net_value"};

py::object quick_feed_new(py::object cls, py::args args, py::kwargs kwargs) {
  if (!qv::has_attr(cls, "_instance")) {
    py::object bare = globals.get<"BaseDataSource">().attr("__new__")(cls);
    // Kept only once the whole construction has succeeded; a failure leaves
    // nothing behind and the next call starts again.
    py::object built = bare.attr("_init")(*args, **kwargs);
    py::setattr(cls, "_instance", built);
  }
  return cls.attr("_instance");
}

py::object init_feed(py::handle self_handle, py::handle path) {
  py::object self = py::reinterpret_borrow<py::object>(self_handle);
  py::object own_path = globals.get<"os">().attr("path").attr("join")(globals.get<"setting">().attr("INFO_PATH"), path);
  qv::set<"_path">(self, own_path);
  // With its parents; a directory another process made meanwhile is fine.
  if (!qv::is_true(globals.get<"os">().attr("path").attr("exists")(own_path)))
    globals.get<"os">().attr("makedirs")(own_path, py::arg("exist_ok") = true);
  auto p = [&self](const char* name) {
    return py::object(globals.get<"os">().attr("path").attr("join")(qv::get<"_path">(self), name));
  };
  qv::set<"_trading_dates">(self, globals.get<"OpenDaysStore">()(p("trading_dates.bcolz"), path));

  py::dict bars;
  for (const StoreEntry& entry : kStores) {
    py::object cls = entry.tick ? globals.get<"StockTickDataStore">() : globals.get<"EquityBarStore">();
    bars[entry.key] = cls(entry.kind, qv::get<"_instruments_dict">(self));
  }
  qv::set<"_frequncy_bars">(self, bars);
  qv::set<"_frequncy_dt_normal">(self, make_converters());
  py::object dividends = globals.get<"DividendStore">()();
  qv::set<"_dividends">(self, dividends);
  py::dict loaders;
  py::object loader_cls = globals.get<"HistoryLoader">();
  for (auto item : bars) loaders[item.first] = loader_cls(item.second, qv::get<"_dividends">(self));
  qv::set<"_frequncy_loader">(self, loaders);
  py::dict extra;
  py::object extra_cls = globals.get<"ExtraDataStore">();
  for (const char* name : kExtraTables) extra[name] = extra_cls(name);
  qv::set<"_extra_reader">(self, extra);
  return self;
}

// ---- the catalogue --------------------------------------------------------------------------------

py::object method_function(const char* name, py::object (*body)(py::handle)) {
  return qv::make_fast_function([body](py::handle self) -> py::object { return body(self); },
                                 {name, std::string("QuickFeed.") + name, py::str(kModule), py::none()},
                                 {{"self"}});
}

py::object security_store(py::handle self) {
  py::object file = globals.get<"os">().attr("path").attr("join")(qv::get<"_path">(self), "instruments.pk");
  // The instrument table is "stock" whatever directory the feed was built on.
  return globals.get<"SecurityStore">()(file, "stock", globals.get<"Instrument">());
}

py::object instrument_dict(py::handle self) {
  py::dict by_code;
  for (py::handle instrument : qv::call_method<"get_all_instruments">(self))
    by_code[qv::get<"order_book_id">(instrument)] = instrument;
  return by_code;
}

py::object live_instrument_dict(py::handle self) { return qv::get<"instrument_dict">(self); }

py::object instruments_df(py::handle self) {
  py::list rows;
  for (py::handle instrument : qv::call_method<"get_all_instruments">(qv::get<"_instruments">(self)))
    rows.append(instrument.attr("__dict__"));
  return globals.get<"pd">().attr("DataFrame")(rows);
}

py::object get_de_list_date(py::handle self, py::handle trading_date) {
  py::object never = globals.get<"pd">().attr("Timestamp")("2200-01-01 00:00:00");
  if (qv::equals(trading_date, never)) return py::reinterpret_borrow<py::object>(trading_date);
  return qv::call_method<"get_pre_trade_date">(self, trading_date);
}

// Replaces target[key] by convert(value) for every key of the mapping; a text
// that is not a number takes `fallback(mapping value)`.
template <typename Convert, typename Fallback>
py::object convert_fields(py::handle target, py::handle mapping, Convert convert, Fallback fallback) {
  for (py::handle key : py::reinterpret_borrow<py::object>(mapping)) {
    py::object entry = py::reinterpret_borrow<py::object>(mapping)[key];
    try {
      py::object value = convert(py::reinterpret_borrow<py::object>(target)[key], entry);
      py::reinterpret_borrow<py::object>(target)[key] = value;
    } catch (py::error_already_set& error) {
      if (!error.matches(PyExc_ValueError)) throw;
      py::reinterpret_borrow<py::object>(target)[key] = fallback(entry);
    }
  }
  return py::reinterpret_borrow<py::object>(target);
}

py::object convert_int(py::handle, py::handle target, py::handle mapping) {
  return convert_fields(
      target, mapping, [](py::object value, py::object) { return qv::lookup("builtins", "int")(value); },
      [](py::object entry) { return entry; });
}

py::object convert_percentage(py::handle, py::handle target, py::handle mapping) {
  return convert_fields(
      target, mapping,
      [](py::object value, py::object entry) {
        py::object number = qv::lookup("builtins", "float")(value);
        return qv::checked(PyNumber_TrueDivide(number.ptr(), py::object(entry[py::int_(1)]).ptr()));
      },
      [](py::object entry) { return py::object(entry[py::int_(0)]); });
}

py::object date_instryments(py::handle self, py::handle date) {
  py::object frame = qv::get<"instruments_df">(self);
  py::object listed = frame["listed_date"].attr("__le__")(date);
  py::object alive = frame["de_listed_date"].attr("__ge__")(date);
  return frame[listed.attr("__and__")(alive)];
}

// Whether `c` may stand before the digits of a code core: "[a-z,A-Z]".
bool is_core_letter(Py_UCS4 c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == ','; }

// The first match of "[a-z,A-Z]*\d+" in `text` (\d being any decimal digit,
// as the host's expressions take it), found in one pass: a match holds a
// digit, the letters of the class are no digits, so it is the run of class
// letters just before the first digit, that digit and the digits after it.
// A backtracking search tried every letter of a digitless run at every start
// (a 40,000-letter code took seconds). None when the text holds no digit.
py::object code_core(py::handle text) {
#if PY_VERSION_HEX < 0x030C0000
  qv::checked_status(PyUnicode_READY(text.ptr()));
#endif
  const int kind = PyUnicode_KIND(text.ptr());
  const void* data = PyUnicode_DATA(text.ptr());
  const Py_ssize_t length = PyUnicode_GET_LENGTH(text.ptr());
  Py_ssize_t digit = 0;
  while (digit < length && !Py_UNICODE_ISDECIMAL(PyUnicode_READ(kind, data, digit))) ++digit;
  if (digit == length) return py::none();
  Py_ssize_t start = digit;
  while (start > 0 && is_core_letter(PyUnicode_READ(kind, data, start - 1))) --start;
  Py_ssize_t end = digit;
  while (end < length && Py_UNICODE_ISDECIMAL(PyUnicode_READ(kind, data, end))) ++end;
  return qv::checked(PyUnicode_Substring(text.ptr(), start, end));
}

py::object normalize_instryment(py::handle self, py::handle order_book_id, py::handle ty) {
  py::object found;
  if (PyUnicode_Check(order_book_id.ptr())) {
    found = code_core(order_book_id);
  } else {
    // Bytes and what is no text at all: the host's search and its errors.
    found = globals.get<"re">().attr("search")(R"([a-z,A-Z]*\d+)", order_book_id);
    if (!found.is_none()) found = qv::call_method<"group">(found, 0);
  }
  // A code without digits names nothing the catalogue could complete.
  if (found.is_none()) return py::reinterpret_borrow<py::object>(order_book_id);
  const std::string core = py::str(found).cast<std::string>();
  py::object frame = qv::get<"instruments_df">(self);
  py::list codes = qv::call_method<"tolist">(frame["order_book_id"]);
  py::list types = qv::call_method<"tolist">(frame["type"]);
  const py::str future("FUTURE"), index("INDX");
  for (size_t i = 0; i < codes.size(); ++i) {
    py::handle type = types[i];
    const bool candidate = ty.is_none() ? !(qv::equals(type, future) || qv::equals(type, index)) : qv::equals(type, ty);
    if (!candidate) continue;
    py::handle code = codes[i];
    if (!PyUnicode_Check(code.ptr())) continue;
    if (code.cast<std::string>().find(core) != std::string::npos) return py::reinterpret_borrow<py::object>(code);
  }
  return py::reinterpret_borrow<py::object>(order_book_id);
}

}  // namespace

void add_catalogue_members(qv::ClassBuilder& cls) {
  py::object ttl = globals.get<"ttllazyval">()(28800);
  cls.attr("_instruments", ttl(method_function("_instruments", &security_store)));
  cls.attr("instrument_dict", globals.get<"ttllazyval">()(28800)(method_function("instrument_dict", &instrument_dict)));
  py::object live_view = globals.get<"activedictval">()(method_function("_instruments_dict", &live_instrument_dict));
  own_live_view = live_view.inc_ref().ptr();  // held for the life of the process, as the class holds it
  cls.attr("_instruments_dict", live_view);
  cls.def("_get_de_list_date", &get_de_list_date, py::arg("self"), py::arg("trading_date"));
  cls.def("_convert_int", &convert_int, py::arg("self"), py::arg("target_dict"), py::arg("target_mapping"));
  cls.def("_convert_percentage", &convert_percentage, py::arg("self"), py::arg("target_dict"),
          py::arg("target_mapping"));
  cls.attr("instruments_df", globals.get<"lazy_property">()(method_function("instruments_df", &instruments_df)));
  cls.def("date_instryments", &date_instryments, py::arg("self"), py::arg("date"));
  cls.def("normalize_instryment", &normalize_instryment, py::arg("self"), py::arg("order_book_id"),
          py::arg("ty") = py::none());
}

}  // namespace quick_feed

QV_MODULE(quick_feed, m) {
  using namespace quick_feed;
  if (!PyDateTimeAPI) PyDateTime_IMPORT;
  for (const char* name : {"os", "re", "datetime"}) m.attr(name) = py::module_::import(name);
  m.attr("pd") = py::module_::import("pandas");
  m.attr("np") = py::module_::import("numpy");
  qv::import_from(m, "datetime", "date");
  qv::import_from(m, "datetime", "timedelta");
  // `datetime` the class, as `from datetime import datetime, date, timedelta` binds it.
  qv::import_from(m, "datetime", "datetime");
  m.attr("setting") = py::module_::import("quorvel.mod.talvo.setting");
  py::object base = qv::import_from(m, "tvquant.data.base_data_source", "BaseDataSource");
  qv::import_from(m, "quorvel.mod.talvo.data.security_store", "SecurityStore");
  qv::import_from(m, "quorvel.mod.talvo.data.open_days_store", "OpenDaysStore");
  for (const char* name : {"lazy_property", "ttllazyval", "activedictval"})
    qv::import_from(m, "quorvel.mod.talvo.utils.deco_utils", name);
  qv::import_from(m, "quorvel.mod.talvo.data._cal_adapter", "ensure_divider_fdx");
  qv::import_from(m, "quorvel.mod.stock.data.history_loader", "HistoryLoader");
  qv::import_from(m, "quorvel.mod.stock.data.dividend_store", "DividendStore");
  for (const char* name : {"Instrument", "INST_TYPE_IN_FUTURE_ACCOUNT", "INSTRUMENT_TYPE", "INST_TYPE_IN_OPTION_ACCOUNT"})
    qv::import_from(m, "quorvel.mod.stock.model", name);
  qv::import_from(m, "quorvel.mod.stock.data.equity_bar_store", "StockBarColumnStore", "EquityBarStore");
  qv::import_from(m, "quorvel.mod.stock.data.equity_bar_store", "StockTickColumnStore", "StockTickDataStore");
  qv::import_from(m, "quorvel.mod.talvo.data.extra_bcolz_store", "ExtraBcolzStore", "ExtraDataStore");
  globals.bind(m);

  qv::ClassBuilder cls(m, "QuickFeed", py::make_tuple(base));
  cls.def_staticmethod("__new__", &quick_feed_new);
  cls.def("__init__", [](py::object, py::args, py::kwargs) {}, py::arg("self"));
  cls.def("_init", &init_feed, py::arg("self"), py::arg("path") = "stock");
  add_catalogue_members(cls);
  add_bar_members(cls);
  add_calendar_members(cls);
  add_fact_members(cls);
  cls.finish();
}
