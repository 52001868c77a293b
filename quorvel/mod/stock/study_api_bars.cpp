// get_price_future and get_price_stock: bars of futures contracts and of
// stocks, read through the data source's history window.
#include <pybind11/pybind11.h>

#include <array>
#include <string>

#include "study_api_parts.hpp"

namespace study_api {
namespace {

// Exchanges whose volumes before 2020-01-02 count both sides of a trade.
constexpr std::array<const char*, 3> kDoubleCountingExchanges = {"上海期货交易所", "郑州商品交易所", "大连商品交易所"};
constexpr std::array<const char*, 4> kVolumeFields = {"volume", "turnover", "open_interest", "pos_change"};

[[noreturn]] void refuse(const char* template_text, py::handle value) {
  invalid(py::str(template_text).attr("format")(value));
}

// A start or end bound: the time stamp's nanoseconds, or None for an empty value.
py::object bound(py::handle date) {
  if (!qv::is_true(date)) return py::none();
  return qv::get<"value">(timestamp(date));
}

bool is_text(py::handle value) { return PyUnicode_Check(value.ptr()); }

// Halves the volume-like columns asked for in the rows before 2020-01-02. The
// frame gets new columns: the arrays under the old ones may be the data
// source's own, which must keep their values.
// Which rows lie before 2020-01-02 00:00: the index compared with that text,
// done on the nanoseconds for a plain date-time index.
std::vector<char> rows_before_2020(py::handle frame) {
  py::object index = frame.attr("index");
  std::vector<char> early;
  if (py::isinstance(index, pandas().DatetimeIndex) && qv::get<"tz">(index).is_none()) {
    // Timestamp("2020-01-02").value: that midnight's nanoseconds since the epoch.
    constexpr int64_t boundary = 1'577'923'200'000'000'000;
    for (int64_t t : index_nanoseconds(index)) early.push_back(t < boundary);
    return early;
  }
  // The converting constructor raises the conversion's own error (`ensure` would clear it).
  py::array_t<bool> compared(index.attr("__lt__")(py::str("2020-01-02")));
  early.assign(compared.data(), compared.data() + compared.size());
  return early;
}

py::object halve_early_volumes(py::object frame, py::handle fields) {
  const std::vector<char> early = rows_before_2020(frame);
  const char* mask = early.data();
  const py::ssize_t rows = static_cast<py::ssize_t>(early.size());
  bool any = false;
  for (py::ssize_t i = 0; i < rows; ++i) any = any || mask[i];
  if (!any) return frame;
  py::object columns = frame.attr("columns");
  std::vector<py::str> halved;
  for (const char* field : kVolumeFields) {
    py::str name(field);
    const int asked = qv::checked_status(PySequence_Contains(fields.ptr(), name.ptr()));
    const int present = qv::checked_status(asked ? PySequence_Contains(columns.ptr(), name.ptr()) : 0);
    if (present) halved.push_back(name);
  }
  if (halved.empty()) return frame;

  // A frame of float columns only (the data source's usual answer) is copied
  // whole once and rebuilt over the copy; any other frame gets each column
  // replaced by a new one.
  // Each halved column found once by name, in the list of names.
  py::list names = columns.attr("tolist")();
  std::vector<py::ssize_t> positions;
  for (const py::str& name : halved) {
    py::ssize_t at = -1, seen = 0;
    for (py::ssize_t i = 0; i < static_cast<py::ssize_t>(names.size()); ++i)
      if (PyUnicode_Check(names[i].ptr()) && qv::equals(names[i], name)) at = i, ++seen;
    if (seen == 1) positions.push_back(at);
  }
  bool all_float = positions.size() == halved.size();
  if (all_float) {
    py::dtype float64 = py::dtype::of<double>();
    for (py::handle dtype : py::list(frame.attr("dtypes"))) all_float = all_float && qv::equals(dtype, float64);
  }
  if (all_float) {
    py::array_t<double, py::array::c_style | py::array::forcecast> values(
        frame.attr("to_numpy")(py::arg("dtype") = "float64", py::arg("copy") = true));
    const py::ssize_t width = values.shape(1);
    double* cells = values.mutable_data();
    for (py::ssize_t column : positions) {
      for (py::ssize_t i = 0; i < rows; ++i)
        if (mask[i]) cells[i * width + column] = cells[i * width + column] / 2;
    }
    return pandas().DataFrame(values, py::arg("index") = frame.attr("index"), py::arg("columns") = columns);
  }
  for (const py::str& name : halved) {
    std::vector<double> values = column_doubles(frame[name]);
    for (py::ssize_t i = 0; i < rows; ++i)
      if (mask[i]) values[i] = values[i] / 2;
    set_column(frame, name, to_array(values));
  }
  return frame;
}

// The trading date of each row's trade time, by the data source's rule.
void add_calendar_date(py::object frame, py::handle source) {
  py::object times = pandas().to_datetime(frame[py::str("trade_date")]);
  py::object values = times.attr("tolist")();
  py::list dates;
  for (py::handle value : values) dates.append(qv::call_method<"get_trading_date">(source, timestamp(value)));
  py::object index = frame.attr("index");
  set_column(frame, py::str("calendar_date"),
             qv::lookup("pandas", "Series")(dates, py::arg("index") = index, py::arg("dtype") = "object"));
}

// The frame without its "trade_date" column (the host's key error when it has
// none). Where that column leads and is the only one of its name, the other
// columns are taken as they stand, which costs far less than removing one
// from the frame's block.
py::object without_trade_date(py::object frame) {
  py::str trade_date("trade_date");
  // The names as a list: asking the index itself whether a name is unique
  // builds its hash table, which costs more than the removal saves.
  py::list names = frame.attr("columns").attr("tolist")();
  size_t found = 0;
  for (py::handle name : names) found += PyUnicode_Check(name.ptr()) && qv::equals(name, trade_date);
  if (found == 1 && qv::equals(names[0], trade_date)) {
    py::object rest = frame.attr("iloc")[py::make_tuple(py::slice(py::none(), py::none(), py::none()),
                                                        py::slice(py::int_(1), py::none(), py::none()))];
    return rest.attr("copy")(py::arg("deep") = false);
  }
  frame.attr("__delitem__")(trade_date);
  return frame;
}

py::object get_price_future(std::vector<py::object>& a) {
  py::object symbol_list = a[0], start_date = a[1], end_date = a[2], fre_step = a[3], fields = a[4];
  py::object skip_paused = a[5], fq = a[6], bar_count = a[7], is_panel = a[8];

  bool calendar_date = false;
  py::str calendar_name("calendar_date");
  if (PyList_Check(fields.ptr()) && PyList_GET_SIZE(fields.ptr()) > 0 &&
      qv::checked_status(PySequence_Contains(fields.ptr(), calendar_name.ptr()))) {
    py::list kept;
    for (py::handle field : fields)
      if (!qv::equals(field, calendar_name)) kept.append(field);
    fields = kept;
    calendar_date = true;
  }

  bool is_list = true;
  if (is_text(symbol_list)) {
    py::list wrapped;
    wrapped.append(symbol_list);
    symbol_list = wrapped;
    is_list = false;
  } else if (!PyList_Check(symbol_list.ptr())) {
    refuse("Unknown symbol_list type: {}", symbol_list);
  }

  py::object unit = fre_step[py::int_(-1)];
  py::object step_text = fre_step[py::slice(py::none(), py::int_(-1), py::none())];
  bool daily = qv::equals(unit, py::str("d"));
  if (!daily && !qv::equals(unit, py::str("m"))) refuse("Unsupported fre_step: {}", fre_step);

  py::object start = bound(start_date);
  py::object end = bound(end_date);

  bool step_ok = true;
  try {
    py::object step = qv::to_int(step_text);
    step_ok = step > py::int_(0);
  } catch (py::error_already_set& error) {
    if (!error.matches(PyExc_ValueError) && !error.matches(PyExc_TypeError)) throw;
    step_ok = false;
  }
  if (!step_ok) refuse("Unsupported fre_step: {}", fre_step);

  py::object standard =
      daily ? globals.get<"FUTURES_DAILY_FIELDS">() : globals.get<"FUTURES_MINUTE_FIELDS">();
  py::dict data;
  py::object proxy = globals.get<"data_proxy">();
  py::object source = qv::get<"_data_source">(proxy);
  py::str trade_date("trade_date");
  for (py::handle code : py::list(symbol_list)) {
    py::object instrument = qv::call_method<"instruments">(proxy, code);
    if (instrument.is_none()) refuse("Unknown symbol_list: {}", code);

    if (fields.is_none()) {
      fields = standard;
    } else if (PyList_Check(fields.ptr())) {
      py::list unknown;
      for (py::handle field : fields) {
        int known = qv::checked_status(PySequence_Contains(standard.ptr(), field.ptr()));
        if (!known) unknown.append(field);
      }
      if (!unknown.empty()) refuse("Unknown fields: {}", unknown);
      if (PyList_GET_SIZE(fields.ptr()) == 0) invalid(py::str("fields can not be empty"));
      py::list ordered;
      ordered.append(trade_date);
      for (py::handle field : fields)
        if (!qv::equals(field, trade_date)) ordered.append(field);
      fields = ordered;
    }

    py::object frame = qv::get<"history_window">(source)(qv::get<"order_book_id">(instrument), end, bar_count,
                                                         fre_step, fields, skip_paused, fq, start);

    if (qv::equals(fq, py::str("pre"))) {
      py::object exchange = qv::get<"exchange">(instrument);
      bool counted_twice = false;
      for (const char* name : kDoubleCountingExchanges) counted_twice = counted_twice || qv::equals(exchange, py::str(name));
      if (counted_twice) frame = halve_early_volumes(frame, fields);
    }
    if (calendar_date) add_calendar_date(frame, source);
    data[code] = without_trade_date(frame);
  }

  if (!is_list) return data[py::list(symbol_list)[0]];
  if (qv::is_true(is_panel)) return globals.get<"pd_Panel">().attr("from_dict")(data, py::arg("orient") = "minor");
  return data;
}

py::object get_price_stock(std::vector<py::object>& a) {
  py::object inst_id_list = a[0], start_date = a[1], end_date = a[2], fre_step = a[3], fields = a[4];
  py::object bar_count = a[5], fq = a[6];
  if (is_text(inst_id_list)) {
    py::list wrapped;
    wrapped.append(inst_id_list);
    inst_id_list = wrapped;
  } else if (!PyList_Check(inst_id_list.ptr())) {
    refuse("Unknown inst_id_list type: {}", inst_id_list);
  }
  if (fields.is_none()) refuse("Unknown fields: {}", fields);
  py::dict data;
  py::object start = bound(start_date);
  py::object end = bound(end_date);
  py::object source = qv::get<"_data_source">(globals.get<"data_proxy">());
  for (py::handle code : py::list(inst_id_list))
    data[code] = qv::get<"history_window">(source)(code, end, bar_count, fre_step, fields, py::bool_(false), fq, start);
  return data;
}

}  // namespace

void add_bar_functions(py::module_& m) {
  py::object accepts = globals.get<"accepts">();
  py::object date_validator = globals.get<"DateValidator">();
  py::object text = qv::get<"string_types">(globals.get<"six">());
  py::object list_type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyList_Type));

  py::object check_future = accepts(py::make_tuple(text, list_type), date_validator(), date_validator(), text);
  py::object future = python_function(
      "get_price_future",
      {{"symbol_list"}, {"start_date"}, {"end_date"}, {"fre_step"}, {"fields", py::none()},
       {"skip_paused", py::bool_(false)}, {"fq", py::none()}, {"bar_count", py::int_(0)}, {"is_panel", py::int_(0)}},
      help_text({":param inst_id_list:", ":param start_date:", ":param end_date:", ":param fre_step:", ":param fields:",
                 ":param skip_paused:", ":param fq:", ":param bar_count:", ":param is_panel:", ":return:"}),
      &get_price_future);
  m.attr("get_price_future") = check_future(future);

  m.attr("get_price_stock") = python_function(
      "get_price_stock",
      {{"inst_id_list"}, {"start_date"}, {"end_date"}, {"fre_step", py::str("1d")}, {"fields", py::none()},
       {"bar_count", py::int_(0)}, {"fq", py::str("pre")}},
      py::none(), &get_price_stock);
}

}  // namespace study_api
