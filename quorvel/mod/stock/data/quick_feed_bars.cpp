// QuickFeed: the routing of reads to the store of an instrument's kind, bar
// lookups, history windows and the reference tables.
#include <pybind11/pybind11.h>

#include <string>

#include "qv/names.hpp"
#include "qv/python.hpp"
#include "qv/host_internals.hpp"
#include "quick_feed_parts.hpp"

namespace quick_feed {

namespace {

// The standard enumeration `value` and the function it reads with, as the
// module found them.
struct EnumValue {
  // Stays null unless keep_enum_value finds both a `value` entry on enum.Enum and its `fget`.
  // While null, member_value never takes its shortcut.
  PyObject* descriptor = nullptr;
  // Held so each read can check by identity that the descriptor still uses the same getter.
  PyObject* fget = nullptr;
};
// A single shared record, filled once by keep_enum_value and read by member_value.
EnumValue& enum_value() {
  // Heap-allocated and never deleted, so no destructor runs at exit on the two raw references it
  // holds.
  static EnumValue* held = new EnumValue();
  return *held;
}

// `member.value`. While the member's class keeps the generic attribute access
// and the standard enumeration `value`, whose getter returns `self._value_`,
// that field is read directly: the same answer without the descriptor's
// Python code. Any other class is asked as usual.
py::object member_value(py::handle member) {
  const EnumValue& own = enum_value();
  PyTypeObject* type = Py_TYPE(member.ptr());
  // All three must hold: a descriptor was captured, the class has no custom attribute lookup of
  // its own, and the `value` found along the class's MRO is exactly that captured descriptor.
  if (own.descriptor && type->tp_getattro == PyObject_GenericGetAttr &&
      qv::type_lookup(type, qv::name<"value">()) == own.descriptor) {
    // The descriptor object's own instance dict, where `fget` may have been rebound. If there is
    // no dict, fget stays null and the direct read is skipped.
    PyObject** dict = qv::instance_dict_slot(own.descriptor);
    PyObject* fget = dict && *dict ? PyDict_GetItemWithError(*dict, qv::name<"fget">().ptr()) : nullptr;
    if (PyErr_Occurred()) throw py::error_already_set();  // by hand: null alone is a missing key
    // Only an unchanged getter allows reading `_value_` straight from the member.
    if (fget == own.fget) return qv::get<"_value_">(member);
  }
  // A subclass that redefines `value`, or a non-enum object, ends up here.
  return qv::get<"value">(member);
}

// `value in {member.value for member in kinds}`.
bool type_among(py::handle type, py::handle kinds) {
  // Each member's value is compared in turn and the first match returns. An empty `kinds` gives
  // false.
  for (py::handle member : py::reinterpret_borrow<py::object>(kinds))
    if (qv::equals(type, member_value(member))) return true;
  return false;
}

// True when the code begins with one of the four prefixes "5", "15", "16" or "18".
bool starts_with_fund_prefix(py::handle order_book_id) {
  // Only an exact str takes the C path. A str subclass goes through its own `startswith`, which it
  // may override.
  if (PyUnicode_CheckExact(order_book_id.ptr())) {
    Py_ssize_t size = 0;
    // The buffer belongs to the string object and stays valid while `order_book_id` lives.
    const char* text = PyUnicode_AsUTF8AndSize(order_book_id.ptr(), &size);
    if (!text) throw py::error_already_set();  // by hand: a buffer the text owns, not a reference
    const std::string_view id(text, static_cast<size_t>(size));
    // `substr` clamps to the id's length, so "1" tested against "15" compares "1" with "15" and
    // fails instead of throwing. An empty id matches none of the prefixes.
    for (std::string_view prefix : {"5", "15", "16", "18"})
      if (id.substr(0, prefix.size()) == prefix) return true;
    return false;
  }
  // `startswith` with a tuple is true if any prefix matches. An object without `startswith`
  // raises.
  return qv::is_true(qv::call_method<"startswith">(order_book_id, py::make_tuple("5", "15", "16", "18")));
}

}  // namespace

// Compared by identity with the class's `_instruments_dict`. While it is null, the shortcut in
// current_instruments is never taken.
PyObject* own_live_view = nullptr;

namespace {

// The instrument dictionary the live view would read. The view computes
// `instrument_dict` afresh on every use and is itself a new object per read,
// so while the class keeps its own view (and the instance does not shadow
// it) the dictionary is read directly: the same answer, without the view.
py::object current_instruments(py::handle self) {
  // Looked up along the MRO without binding, so a subclass that replaces the view is detected by
  // identity.
  PyObject* found = qv::type_lookup(Py_TYPE(self.ptr()), qv::name<"_instruments_dict">());
  if (found != nullptr && found == own_live_view) {
    PyObject** dict = qv::instance_dict_slot(self);
    // An entry of the same name in the instance dict may change what the attribute read returns,
    // so it turns the shortcut off.
    const bool shadowed = dict && *dict && PyDict_GetItemWithError(*dict, qv::name<"_instruments_dict">().ptr());
    if (PyErr_Occurred()) throw py::error_already_set();  // by hand: null alone is a missing key
    if (!shadowed) return qv::get<"instrument_dict">(self);
  }
  return qv::get<"_instruments_dict">(self);
}

}  // namespace

py::str rough_kind(py::handle self, py::handle order_book_id) {
  // `.get`, so an unknown code gives None rather than a KeyError.
  py::object instrument = qv::call_method<"get">(current_instruments(self), order_book_id);
  // An unknown code is named, rather than failing on None's missing `type`.
  if (instrument.is_none())
    qv::raise(PyExc_AttributeError, "unknown instrument code: " + py::repr(order_book_id).cast<std::string>());
  py::object type = qv::get<"type">(instrument);
  // The order decides the answer: futures types, then option types, then the code prefix, then
  // REPO, then "stock". A code starting with "15" whose type is a futures type is still "futures",
  // and a REPO instrument with a fund prefix reads "fund".
  if (type_among(type, globals.get<"INST_TYPE_IN_FUTURE_ACCOUNT">())) return py::str("futures");
  if (type_among(type, globals.get<"INST_TYPE_IN_OPTION_ACCOUNT">())) return py::str("option");
  if (starts_with_fund_prefix(order_book_id)) return py::str("fund");
  // REPO's value also goes through member_value, so it takes the same fast path.
  if (qv::equals(type, member_value(qv::get<"REPO">(globals.get<"INSTRUMENT_TYPE">())))) return py::str("repo");
  return py::str("stock");
}

// The last character of the frequency, for example "5m" gives "m" and "1d" gives "d". An empty
// frequency gives "" instead of an IndexError.
py::object unit_letter(py::handle frequency) {
  const Py_ssize_t size = py::len(frequency);
  if (size == 0) return py::str("");
  return py::reinterpret_borrow<py::object>(frequency)[py::int_(size - 1)];
}

// Goes through the Python-visible `_convert_to_type_bar_obj`, so a subclass override is honoured.
// A None store (no entry for that kind and unit) ends in not_implemented.
py::object bar_store(py::handle self, py::handle order_book_id, py::handle date_type) {
  py::object store = qv::call_method<"_convert_to_type_bar_obj">(self, order_book_id, date_type);
  if (store.is_none()) not_implemented();
  return store;
}

namespace {

// The key is "<rough kind>_<unit>", such as "stock_m" or "futures_d". `get_symbol_type_rough` is
// called as a method, so an override changes the key.
py::object store_key(py::handle self, py::handle order_book_id, py::handle date_type) {
  py::object kind = qv::call_method<"get_symbol_type_rough">(self, order_book_id);
  // When both parts are exact str, direct concatenation gives the same text as the format call
  // below.
  if (PyUnicode_CheckExact(kind.ptr()) && PyUnicode_CheckExact(date_type.ptr())) {
    // Two texts: joined as the format joins them.
    py::object joined = qv::checked(PyUnicode_Concat(kind.ptr(), qv::name<"_">().ptr()));
    return qv::checked(PyUnicode_Concat(joined.ptr(), date_type.ptr()));
  }
  // Any other parts are formatted through their str().
  return py::str("{}_{}").format(kind, date_type);
}

py::object get_symbol_type_rough(py::handle self, py::handle order_book_id) { return rough_kind(self, order_book_id); }

py::object convert_to_bar_store(py::handle self, py::handle order_book_id, py::handle date_type) {
  // `.get`, so an unknown key gives None, which bar_store turns into not_implemented.
  return qv::call_method<"get">(qv::get<"_frequncy_bars">(self), store_key(self, order_book_id, date_type));
}

py::object convert_to_loader(py::handle self, py::handle order_book_id, py::handle date_type) {
  return qv::call_method<"get">(qv::get<"_frequncy_loader">(self), store_key(self, order_book_id, date_type));
}

// The loader is picked by the unit letter alone. The count in front of the unit is taken
// separately by step_of.
py::object loader_of(py::handle self, py::handle order_book_id, py::handle frequency) {
  py::object loader = qv::call_method<"_covert_to_type_loader_obj">(self, order_book_id, unit_letter(frequency));
  if (loader.is_none()) not_implemented();
  return loader;
}

// `int(frequency[:-1])`.
py::object step_of(py::handle frequency) {
  // "15m" slices to "15", which becomes 15. A bare "m" slices to "", and int raises ValueError.
  py::object count = py::reinterpret_borrow<py::object>(frequency)[py::slice(py::none(), py::int_(-1), py::none())];
  return qv::lookup("builtins", "int")(count);
}

py::object get_bar(py::handle self, py::handle instrument, py::handle dt, py::handle frequency) {
  py::object order_book_id = qv::get<"order_book_id">(instrument);
  py::object store = bar_store(self, order_book_id, unit_letter(frequency));
  // The store is handed the id and the moment as integer nanoseconds.
  return qv::call_method<"get_bar">(store, order_book_id, py::int_(timestamp_ns(dt, false)));
}

py::object get_offset_bars(py::handle self, py::handle order_book_id, py::handle index_dt, py::handle frequency,
                           py::handle offset) {
  py::object store = bar_store(self, order_book_id, unit_letter(frequency));
  // All rows the store returns up to `index_dt`.
  py::object rows = qv::call_method<"get_bars">(store, order_book_id, index_dt);
  py::object fields = qv::get<"fields">(store);
  py::object row;
  try {
    // `offset` is passed as both of the helper's last two arguments.
    py::object position = globals.get<"ensure_divider_fdx">()(rows, index_dt, offset, offset);
    row = rows[position];
  } catch (py::error_already_set& error) {
    // Only an IndexError falls back, to the last row. Any other error propagates.
    if (!error.matches(PyExc_IndexError)) throw;
    row = rows[py::int_(-1)];
  }
  // Pairs field names with row cells by position, like zip: it stops at the shorter one, so extra
  // cells are dropped and missing cells leave their names out.
  py::dict bar;
  py::iterator cell = py::iter(row);
  for (py::handle name : fields) {
    if (cell == py::iterator::sentinel()) break;
    bar[name] = *cell;
    ++cell;
  }
  return bar;
}

// A linear scan over every instrument, where the first whose `futures_variety_code` equals
// `symbol` wins. Instruments without that attribute compare as None. `symbol_date` is ignored, and
// the result is None when nothing matches.
py::object get_futures_info(py::handle self, py::handle symbol, py::handle) {
  for (py::handle instrument : qv::call_method<"get_all_instruments">(self)) {
    py::object code = qv::getattr_or(instrument, "futures_variety_code", py::none());
    if (!qv::equals(code, symbol)) continue;
    py::dict info;
    // Renamed on the way out: commission comes from `transaction_fee`, margin_rate from `margin`,
    // and unit from `min_price_change`.
    info["symbol"] = instrument.attr("futures_variety_code");
    info["name"] = instrument.attr("futures_variety_name");
    info["commission"] = instrument.attr("transaction_fee");
    info["margin_rate"] = instrument.attr("margin");
    info["contract_multiplier"] = instrument.attr("contract_multiplier");
    info["exchange"] = instrument.attr("exchange");
    info["unit"] = instrument.attr("min_price_change");
    return info;
  }
  return py::none();
}

// ---- history windows -------------------------------------------------------------------------------

py::object history_window(py::handle self, py::handle symbol, py::handle end_dt, py::handle bar_count,
                          py::handle frequency, py::handle fields, py::handle skip_paused, py::handle fq,
                          py::handle start_dt, py::handle fq_date, py::handle df) {
  py::object loader = loader_of(self, symbol, frequency);
  py::object step = step_of(frequency);
  // Positional order matters: symbol, end, count, step, fields, skip_paused, fq, start_dt,
  // fq_date.
  py::object answer = qv::call_method<"history">(loader, symbol, end_dt, bar_count, step, fields, skip_paused, fq,
                                                 start_dt, fq_date);
  // With a falsy `df`, only the raw "data" entry comes back, untouched.
  if (!qv::is_true(df)) return answer[py::str("data")];
  // The "index" entry is cast to datetime64[ns] to serve as the frame's row labels.
  py::object index = globals.get<"np">().attr("asarray")(answer[py::str("index")]).attr("astype")("datetime64[ns]");
  py::object data = answer[py::str("data")];
  return globals.get<"pd">().attr("DataFrame")(data, py::arg("index") = index);
}

// The converter of a frequency's unit; a unit without one (ticks) has no window to convert.
py::object converter_of(py::handle self, py::handle frequency) {
  // Keyed by the unit letter. A unit with no entry raises through not_implemented before anything
  // is loaded.
  py::object converter = qv::call_method<"get">(qv::get<"_frequncy_dt_normal">(self), unit_letter(frequency));
  if (converter.is_none()) not_implemented();
  return converter;
}

py::object history_bars(py::handle self, py::handle instrument, py::handle bar_count, py::handle frequency,
                        py::handle fields, py::handle dt, py::handle skip_suspended, py::handle include_now,
                        py::handle adjust_type, py::handle adjust_orig) {
  py::object order_book_id = qv::get<"order_book_id">(instrument);
  // The checks run in order: a missing loader is reported before a missing converter, and both
  // come before step_of can fail on a bare unit.
  py::object loader = loader_of(self, order_book_id, frequency);
  py::object converter = converter_of(self, frequency);
  py::object step = step_of(frequency);
  // Both `dt` and `adjust_orig` pass through the same converter, including an `adjust_orig` of
  // None.
  py::object end = converter(dt);
  py::object origin = converter(adjust_orig);
  // `fq_date` and `include_now` go by keyword, all other arguments by position.
  return qv::get<"history">(loader)(order_book_id, end, bar_count, step, fields, skip_suspended, adjust_type,
                                    py::arg("fq_date") = origin, py::arg("include_now") = include_now);
}

// `include_now` is accepted but ignored. The count is None, and the converted start goes in the
// eighth position. Unlike history_bars, `adjust_orig` is passed on unconverted.
py::object date_range_bars(py::handle self, py::handle instrument, py::handle start_date, py::handle end_date,
                           py::handle frequency, py::handle fields, py::handle skip_suspended, py::handle,
                           py::handle adjust_type, py::handle adjust_orig) {
  py::object order_book_id = qv::get<"order_book_id">(instrument);
  py::object loader = loader_of(self, order_book_id, frequency);
  py::object converter = converter_of(self, frequency);
  py::object step = step_of(frequency);
  py::object start = converter(start_date);
  py::object end = converter(end_date);
  return qv::get<"history">(loader)(order_book_id, end, py::none(), step, fields, skip_suspended, adjust_type, start,
                                    py::arg("fq_date") = adjust_orig);
}

// ---- extra tables ----------------------------------------------------------------------------------

py::object extra_reader(py::handle self, py::handle table) {
  // Tables are looked up by name, and an unknown name raises through not_implemented.
  py::object reader = qv::call_method<"get">(qv::get<"_extra_reader">(self), table);
  if (reader.is_none()) not_implemented();
  return reader;
}

// Any time value timestamp_ns accepts, as an integer count of nanoseconds.
py::object nanos(py::handle value) { return py::int_(timestamp_ns(value, false)); }

py::list with_date(py::handle fields) {
  py::list names;
  // "date" comes first so that frame_by_date can pop it from the reader's answer.
  names.append("date");
  // `["date"] + fields`: anything but a list is refused as the host refuses it.
  return qv::checked(PyNumber_Add(names.ptr(), fields.ptr()));
}

// The reader's columns as a frame indexed by their "date" column.
py::object frame_by_date(py::object answer) {
  // `pop` takes "date" out of the answer, so the frame's columns are only the remaining entries.
  // The answer must support `pop` with a key, as a dict does.
  py::object dates = qv::call_method<"pop">(answer, "date");
  py::object type_code = qv::get<"str">(qv::get<"dtype">(dates));
  // Dates stored as numpy unicode text (dtype code starting "<U") are parsed as float first. Both
  // paths then cast to datetime64[ns].
  if (qv::is_true(qv::call_method<"startswith">(type_code, "<U"))) dates = qv::call_method<"astype">(dates, "float64");
  dates = qv::call_method<"astype">(dates, "datetime64[ns]");
  return globals.get<"pd">().attr("DataFrame")(answer, py::arg("index") = dates);
}

py::object extra_bar(py::handle self, py::handle table, py::handle order_book_id, py::handle dt) {
  py::object reader = extra_reader(self, table);
  return qv::call_method<"get_bar">(reader, order_book_id, nanos(dt));
}

py::object extra_bars(py::handle self, py::handle table, py::handle order_book_id, py::handle fields) {
  py::object reader = extra_reader(self, table);
  // A list is prefixed with "date". Anything else, the default None included, uses the reader's
  // own `fields`, which must already hold "date" or the pop in frame_by_date raises KeyError.
  py::object names = PyList_Check(fields.ptr()) ? py::object(with_date(fields)) : qv::get<"fields">(reader);
  return frame_by_date(qv::call_method<"get_bars">(reader, order_book_id, names));
}

py::object extra_history_bars(py::handle self, py::handle table, py::handle order_book_id, py::handle fields,
                              py::handle length, py::handle end_date) {
  py::object reader = extra_reader(self, table);
  // Here `fields` must be a list, because with_date's addition raises TypeError for anything else.
  py::list names = with_date(fields);
  py::object end = nanos(end_date);
  // `length` is passed on as given. Only the end is turned into nanoseconds.
  return frame_by_date(qv::call_method<"history_bars">(reader, order_book_id, names, length, end));
}

py::object extra_date_range_bars(py::handle self, py::handle table, py::handle order_book_id, py::handle fields,
                                 py::handle start_date, py::handle end_date) {
  py::object reader = extra_reader(self, table);
  py::list names = with_date(fields);
  py::object start = nanos(start_date);
  py::object end = nanos(end_date);
  // Both bounds go to the reader as integer nanoseconds.
  return frame_by_date(qv::call_method<"date_range_bars">(reader, order_book_id, names, start, end));
}

}  // namespace

// Reads `value` straight from Enum's own type dict, not along its MRO, so what it captures is the
// base class's descriptor.
static void keep_enum_value() {
  py::object descriptor = py::reinterpret_borrow<py::object>(
      PyDict_GetItemString(reinterpret_cast<PyTypeObject*>(qv::lookup("enum", "Enum").ptr())->tp_dict, "value"));
  if (!descriptor) return;  // by hand: null alone is a missing name
  EnumValue& own = enum_value();
  // Without a getter, EnumValue stays empty and member_value always reads through normal attribute
  // access.
  py::object fget = qv::getattr_or(descriptor, "fget", py::none());
  if (fget.is_none()) return;
  // Released and never decremented, so both references stay valid for every later comparison.
  own.fget = fget.release().ptr();  // both live as long as the process
  own.descriptor = descriptor.release().ptr();
}

void add_bar_members(qv::ClassBuilder& cls) {
  // Captured before any method is registered, so member_value sees it from the first call.
  keep_enum_value();
  cls.def("get_bar", &get_bar, py::arg("self"), py::arg("instrument"), py::arg("dt"), py::arg("frequency"));
  cls.def("get_offset_bars", &get_offset_bars, py::arg("self"), py::arg("order_book_id"), py::arg("index_dt"),
          py::arg("frequency"), py::arg("offset") = 0);
  cls.def("get_futures_info", &get_futures_info, py::arg("self"), py::arg("symbol"), py::arg("symbol_date"));
  cls.def("get_symbol_type_rough", &get_symbol_type_rough, py::arg("self"), py::arg("order_book_id"));
  cls.def("_convert_to_type_bar_obj", &convert_to_bar_store, py::arg("self"), py::arg("order_book_id"),
          py::arg("date_type"));
  // The misspelled name is the one loader_of calls, so renaming either side breaks the lookup.
  cls.def("_covert_to_type_loader_obj", &convert_to_loader, py::arg("self"), py::arg("order_book_id"),
          py::arg("date_type"));
  cls.def("history_window", &history_window, py::arg("self"), py::arg("symbol"), py::arg("end_dt"),
          py::arg("bar_count"), py::arg("frequency"), py::arg("fields"), py::arg("skip_paused"), py::arg("fq"),
          py::arg("start_dt") = py::none(), py::arg("fq_date") = py::none(), py::arg("df") = true);
  cls.def("history_bars", &history_bars, py::arg("self"), py::arg("instrument"), py::arg("bar_count"),
          py::arg("frequency"), py::arg("fields"), py::arg("dt"), py::arg("skip_suspended") = false,
          py::arg("include_now") = false, py::arg("adjust_type") = py::none(), py::arg("adjust_orig") = py::none());
  cls.def("date_range_bars", &date_range_bars, py::arg("self"), py::arg("instrument"), py::arg("start_date"),
          py::arg("end_date"), py::arg("frequency"), py::arg("fields"), py::arg("skip_suspended") = false,
          py::arg("include_now") = false, py::arg("adjust_type") = py::none(), py::arg("adjust_orig") = py::none());
  cls.def("extra_bar", &extra_bar, py::arg("self"), py::arg("table"), py::arg("order_book_id"), py::arg("dt"));
  // `fields` defaults to None, which makes extra_bars use the reader's own field list.
  cls.def("extra_bars", &extra_bars, py::arg("self"), py::arg("table"), py::arg("order_book_id"),
          py::arg("fields") = py::none());
  cls.def("extra_history_bars", &extra_history_bars, py::arg("self"), py::arg("table"), py::arg("order_book_id"),
          py::arg("fields"), py::arg("length"), py::arg("end_date"));
  cls.def("extra_date_range_bars", &extra_date_range_bars, py::arg("self"), py::arg("table"),
          py::arg("order_book_id"), py::arg("fields"), py::arg("start_date"), py::arg("end_date"));
}

}  // namespace quick_feed
