// A stock minute answer read into columns of plain values, completed there
// by the proxy's own completion when that is the one bound, and turned into
// the frame column by column, with the dtypes pandas gives the list of row
// dictionaries. Whatever these columns cannot hold exactly (a time the host
// must parse, a value of another kind, a completion of another kind) leaves
// the answer to the row-by-row path.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "live_quote_rows.hpp"
#include "live_quotes_parts.hpp"
#include "qv/ordinary_error.hpp"
#include "qv/python.hpp"
#include "qv/kept.hpp"

namespace live_quotes {
namespace {

using live_quote_rows::Answer;
using live_quote_rows::Cell;
using live_quote_rows::Kind;

constexpr long long kNsPerMinute = 60'000'000'000LL;

// `float(source)` into `value`, as the row loops convert a value; an ordinary
// error leaves `value` as it was (the completion then sees no number), any
// other propagates.
void float_into(PyObject* source, Cell& value) {
  if (PyObject* converted = PyNumber_Float(source)) {
    value = Cell::of_float(PyFloat_AS_DOUBLE(converted));
    Py_DECREF(converted);
    return;
  }
  py::error_already_set error;
  if (!qv::is_ordinary(error)) throw error;
}

bool leap(long long year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// Days from 1970-01-01 to the given civil date (proleptic Gregorian).
long long days_from_civil(long long y, unsigned m, unsigned d) {
  y -= m <= 2;
  const long long era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<long long>(doe) - 719468;
}

// A decimal quote time written as plain digits ("<year - 1990>MMDDHHMM",
// leading zeros allowed) of a real minute between 1991 and 2099, as
// nanoseconds; false for anything else, which the host reads.
bool decimal_time(const std::string& text, long long& ns) {
  std::size_t first = 0;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  while (first < text.size() && text[first] == '0') ++first;
  std::size_t size = text.size() - first;
  if (size < 9 || size > 10) return false;
  auto number = [&](std::size_t from, std::size_t count) {
    long long value = 0;
    for (std::size_t i = from; i < from + count; ++i) value = value * 10 + (text[i] - '0');
    return value;
  };
  const std::size_t date = text.size() - 8;
  long long year = number(first, date - first) + 1990, month = number(date, 2), day = number(date + 2, 2),
            hour = number(date + 4, 2), minute = number(date + 6, 2);
  static const int month_days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (year > 2099 || month < 1 || month > 12 || hour > 23 || minute > 59) return false;
  int days_in_month = month_days[month - 1] + (month == 2 && leap(year) ? 1 : 0);
  if (day < 1 || day > days_in_month) return false;
  long long days = days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  ns = (days * 1440 + hour * 60 + minute) * kNsPerMinute;
  return true;
}

// The proxy's completions, found through the capsule it leaves at import.
const live_quote_rows::Completions* proxy_completions() {
  PyObject* shared = PyInterpreterState_GetDict(PyInterpreterState_Get());
  if (!shared) return nullptr;  // by hand: null alone (no error set): no interpreter dictionary, so nothing shared
  PyObject* capsule = PyDict_GetItemString(shared, live_quote_rows::kCapsuleKey);
  if (!capsule || !PyCapsule_CheckExact(capsule)) return nullptr;  // by hand: null alone: the proxy left no completions
  auto* found = static_cast<const live_quote_rows::Completions*>(
      PyCapsule_GetPointer(capsule, live_quote_rows::kCapsuleKey));
  if (!found) {  // by hand: a capsule of another name: no completions shared
    PyErr_Clear();
    return nullptr;
  }
  return found->version == live_quote_rows::kVersion ? found : nullptr;
}

// A completion of the proxy (`which`), bound by `partial` with keywords only:
// its keywords, or null when the binding is anything else.
PyObject* own_binding(py::handle data_fix_fn, live_quote_rows::Completion live_quote_rows::Completions::*which,
                      live_quote_rows::CompleteRows& complete) {
  const py::object& partial_type = qv::kept_for_process([] { return qv::lookup("functools", "partial"); });
  if (Py_TYPE(data_fix_fn.ptr()) != reinterpret_cast<PyTypeObject*>(partial_type.ptr())) return nullptr;
  const live_quote_rows::Completions* completions = proxy_completions();
  if (!completions) return nullptr;
  py::object function = data_fix_fn.attr("func"), args = data_fix_fn.attr("args"),
             keywords = data_fix_fn.attr("keywords");
  const live_quote_rows::Completion& own = completions->*which;
  if (!own.function || function.ptr() != own.function || !PyTuple_CheckExact(args.ptr()) ||
      PyTuple_GET_SIZE(args.ptr()) != 0 || !PyDict_CheckExact(keywords.ptr()))
    return nullptr;
  complete = own.complete;
  return keywords.ptr();  // kept alive by the binding
}

// Reads the document into `answer`; false when a value needs the host's reading.
// An eight-digit date "YYYYMMDD" between 1900 and 2200, as nanoseconds of its midnight.
bool eight_digit_date(const std::string& text, long long& ns) {
  if (text.size() != 8) return false;
  long long value[3] = {0, 0, 0};
  const int widths[3] = {4, 2, 2};
  std::size_t at = 0;
  for (int part = 0; part < 3; ++part)
    for (int k = 0; k < widths[part]; ++k, ++at) {
      if (text[at] < '0' || text[at] > '9') return false;
      value[part] = value[part] * 10 + (text[at] - '0');
    }
  static const int month_days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const long long year = value[0], month = value[1], day = value[2];
  if (year < 1900 || year > 2200 || month < 1 || month > 12) return false;
  if (day < 1 || day > month_days[month - 1] + (month == 2 && leap(year) ? 1 : 0)) return false;
  ns = days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 1440 * kNsPerMinute;
  return true;
}

bool read_columns(const XmlDocument& document, py::handle names, py::handle ids, TimeForm time_form,
                  Answer& answer) {
  if (!PyList_CheckExact(names.ptr()) || !PyList_CheckExact(ids.ptr())) return false;
  std::vector<std::pair<std::string, py::object>> by_id;
  Py_ssize_t count = PyList_GET_SIZE(ids.ptr());
  for (Py_ssize_t i = 0; i < count; ++i) {
    PyObject* id = PyList_GET_ITEM(ids.ptr(), i);
    if (!PyUnicode_CheckExact(id)) return false;
    const char* text = PyUnicode_AsUTF8(id);
    if (!text) throw py::error_already_set();  // by hand: a buffer the text owns, not a reference
    bool seen = false;
    for (auto& known : by_id) seen = seen || known.first == text;
    if (seen || i >= PyList_GET_SIZE(names.ptr())) continue;
    PyObject* name = PyList_GET_ITEM(names.ptr(), i);
    if (!PyUnicode_CheckExact(name)) return false;
    by_id.emplace_back(text, py::reinterpret_borrow<py::object>(name));
  }
  answer.slot(py::str("ticker"));
  std::vector<int> slots(by_id.size(), -1);
  for (const XmlGroup& group : document.groups) {
    Cell ticker = Cell::none();
    if (group.has_code) {
      answer.owned.push_back(py::str(group.code));
      ticker = {Kind::Object, 0.0, 0, answer.owned.back().ptr()};
    }
    for (const XmlRecord& record : group.records) {
      std::size_t row = answer.add_row();
      answer.put(row, 0, ticker);
      for (const XmlItem& item : record.items) {
        if (item.has_id && item.id == "5") continue;
        std::size_t known = by_id.size();
        if (item.has_id)
          for (std::size_t k = 0; k < by_id.size() && known == by_id.size(); ++k)
            if (by_id[k].first == item.id) known = k;
        if (known == by_id.size()) {
          // Unknown (or missing) id: the table answers, with its own look-up error.
          field_name(names, ids, item.has_id ? py::object(py::str(item.id)) : py::none());
          return false;
        }
        if (slots[known] < 0) slots[known] = answer.slot(by_id[known].second);
        Cell value = Cell::none();
        if (item.value == XmlItem::Text) {
          if (item.id == "1") {
            // Eight characters are a date for the option service; anything else a decimal quote time.
            long long ns;
            std::size_t characters = 0;  // code points of the UTF-8 text
            for (char c : item.text) characters += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
            bool dated = time_form == TimeForm::DateOrDecimal && characters == 8;
            if (dated ? !eight_digit_date(item.text, ns) : !decimal_time(item.text, ns)) return false;
            value = Cell::time(ns);
          } else {
            double number;
            if (plain_number(item.text, number)) {
              value = Cell::of_float(number);
            } else {
              float_into(py::str(item.text).ptr(), value);
            }
          }
        }
        answer.put(row, slots[known], value);
      }
    }
  }
  return true;
}

enum class ColumnType { ObjectNone, Texts, Float, Int, Time, Unsure };

ColumnType column_type(const std::vector<Cell>& cells, const std::vector<std::size_t>& rows) {
  std::size_t absent = 0, none = 0, floats = 0, ints = 0, times = 0, texts = 0;
  for (std::size_t row : rows) {
    const Cell& cell = cells[row];
    switch (cell.kind) {
      case Kind::Absent: ++absent; break;
      case Kind::None: ++none; break;
      case Kind::Float:
      case Kind::NpFloat: ++floats; break;
      case Kind::Int: ++ints; break;
      case Kind::Time: ++times; break;
      case Kind::Object:
        if (!PyUnicode_CheckExact(cell.object)) return ColumnType::Unsure;
        ++texts;
        break;
    }
  }
  if (texts) return absent == 0 && floats + ints + times == 0 ? ColumnType::Texts : ColumnType::Unsure;
  if (times) return floats + ints == 0 ? ColumnType::Time : ColumnType::Unsure;
  if (floats + ints == 0) return absent == 0 ? ColumnType::ObjectNone : ColumnType::Float;
  if (floats == 0 && none == 0 && absent == 0) return ColumnType::Int;
  return ColumnType::Float;
}

py::object column_array(ColumnType type, const std::vector<Cell>& cells, const std::vector<std::size_t>& rows) {
  const auto n = static_cast<py::ssize_t>(rows.size());
  const double nan = std::numeric_limits<double>::quiet_NaN();
  switch (type) {
    case ColumnType::Float: {
      py::array_t<double> out(n);
      double* data = out.mutable_data();
      for (py::ssize_t i = 0; i < n; ++i) {
        const Cell& c = cells[rows[i]];
        data[i] = c.kind == Kind::Float || c.kind == Kind::NpFloat ? c.number
                  : c.kind == Kind::Int                            ? static_cast<double>(c.whole)
                                                                   : nan;
      }
      return out;
    }
    case ColumnType::Int: {
      py::array_t<std::int64_t> out(n);
      std::int64_t* data = out.mutable_data();
      for (py::ssize_t i = 0; i < n; ++i) data[i] = cells[rows[i]].whole;
      return out;
    }
    case ColumnType::Time: {
      py::array out(py::dtype("M8[ns]"), std::vector<py::ssize_t>{n});
      auto* data = static_cast<std::int64_t*>(out.mutable_data());
      for (py::ssize_t i = 0; i < n; ++i) {
        const Cell& c = cells[rows[i]];
        data[i] = c.kind == Kind::Time ? c.whole : std::numeric_limits<std::int64_t>::min();  // NaT
      }
      return out;
    }
    default: {
      py::array out(py::dtype("O"), std::vector<py::ssize_t>{n});
      auto** data = static_cast<PyObject**>(out.mutable_data());
      for (py::ssize_t i = 0; i < n; ++i) {
        const Cell& c = cells[rows[i]];
        PyObject* value = c.kind == Kind::Object ? c.object : Py_None;
        Py_INCREF(value);
        Py_XDECREF(data[i]);
        data[i] = value;
      }
      return out;
    }
  }
}

// The frame of the kept rows, or an empty object when a column is of a mix
// whose dtype is not certain here.
py::object answer_frame(const Answer& answer, const std::vector<char>& kept) {
  std::vector<std::size_t> rows;
  for (std::size_t r = 0; r < answer.rows; ++r)
    if (kept[r]) rows.push_back(r);
  if (rows.empty()) return frame(py::list());
  // Columns in the order of their first appearance among the kept rows.
  std::vector<int> order;
  std::vector<char> placed(answer.names.size(), 0);
  for (std::size_t r : rows)
    for (int slot : answer.order[r])
      if (!placed[slot]) placed[slot] = 1, order.push_back(slot);
  if (order.empty()) return py::object();  // rows without keys: pandas keeps their count in the index
  std::vector<std::pair<int, ColumnType>> typed;
  bool texts = false;
  for (int slot : order) {
    ColumnType type = column_type(answer.columns[slot], rows);
    if (type == ColumnType::Unsure) return py::object();
    texts = texts || type == ColumnType::Texts;
    typed.emplace_back(slot, type);
  }
  // Texts stay objects unless pandas is set to infer a string dtype for them.
  if (texts && qv::is_true(qv::lookup("pandas", "get_option")("future.infer_string"))) return py::object();
  py::dict columns;
  for (auto [slot, type] : typed) columns[answer.names[slot]] = column_array(type, answer.columns[slot], rows);
  return globals.get<"pd">().attr("DataFrame")(columns);
}

// A value of a row dictionary as a cell; false for a kind whose column dtype
// is not certain here.
bool cell_of(PyObject* value, Cell& out, std::vector<py::object>& owned) {
  PyObject* float64 = qv::kept_for_process([] { return qv::lookup("numpy", "float64"); }).ptr();
  PyObject* timestamp = qv::kept_for_process([] { return qv::lookup("pandas", "Timestamp"); }).ptr();
  if (value == Py_None) return out = Cell::none(), true;
  if (PyFloat_CheckExact(value)) return out = Cell::of_float(PyFloat_AS_DOUBLE(value)), true;
  if (Py_TYPE(value) == reinterpret_cast<PyTypeObject*>(float64))
    return out = Cell{Kind::NpFloat, PyFloat_AsDouble(value)}, true;
  if (PyUnicode_CheckExact(value)) {
    owned.push_back(py::reinterpret_borrow<py::object>(value));
    return out = Cell{Kind::Object, 0.0, 0, value}, true;
  }
  if (PyLong_CheckExact(value)) {
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(value, &overflow);
    if (overflow || v > (1LL << 53) || v < -(1LL << 53)) return false;
    return out = Cell{Kind::Int, 0.0, v}, true;
  }
  if (Py_TYPE(value) == reinterpret_cast<PyTypeObject*>(timestamp)) {
    py::handle stamp(value);
    if (!py::object(stamp.attr(qv::interned("tz"))).is_none()) return false;
    py::object ns = stamp.attr(qv::interned("value"));
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(ns.ptr(), &overflow);
    if (overflow || v == std::numeric_limits<long long>::min()) return false;
    return out = Cell::time(v), true;
  }
  return false;
}

// The kept rows as the dictionaries the row-by-row path would have made.
py::list rows_of_answer(const Answer& answer, const std::vector<char>& kept) {
  PyObject* float64 = qv::kept_for_process([] { return qv::lookup("numpy", "float64"); }).ptr();
  py::object timestamp = globals.get<"pd">().attr("Timestamp");
  py::list rows;
  for (std::size_t r = 0; r < answer.rows; ++r) {
    if (!kept[r]) continue;
    py::dict row;
    for (int slot : answer.order[r]) {
      const Cell& c = answer.columns[slot][r];
      py::object value;
      switch (c.kind) {
        case Kind::Float: value = py::float_(c.number); break;
        case Kind::NpFloat: value = py::reinterpret_borrow<py::object>(float64)(c.number); break;
        case Kind::Int: value = py::int_(c.whole); break;
        case Kind::Time: value = timestamp(c.whole); break;
        case Kind::Object: value = py::reinterpret_borrow<py::object>(c.object); break;
        default: value = py::none(); break;
      }
      row[answer.names[slot]] = value;
    }
    rows.append(row);
  }
  return rows;
}

// A futures bar time written "YYYY-MM-DD HH:MM" or "YYYY-MM-DD HH:MM:SS", of a
// real moment between 1900 and 2200, as nanoseconds; false for anything else.
bool iso_time(PyObject* value, long long& ns) {
  if (!PyUnicode_CheckExact(value) || !PyUnicode_IS_ASCII(value)) return false;
  const Py_ssize_t size = PyUnicode_GET_LENGTH(value);
  if (size != 16 && size != 19) return false;
  const char* t = reinterpret_cast<const char*>(PyUnicode_DATA(value));
  auto digits = [&](int from, int count, long long& out) {
    out = 0;
    for (int i = from; i < from + count; ++i) {
      if (t[i] < '0' || t[i] > '9') return false;
      out = out * 10 + (t[i] - '0');
    }
    return true;
  };
  long long year, month, day, hour, minute, second = 0;
  if (t[4] != '-' || t[7] != '-' || t[10] != ' ' || t[13] != ':' || (size == 19 && t[16] != ':')) return false;
  if (!digits(0, 4, year) || !digits(5, 2, month) || !digits(8, 2, day) || !digits(11, 2, hour) ||
      !digits(14, 2, minute) || (size == 19 && !digits(17, 2, second)))
    return false;
  static const int month_days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (year < 1900 || year > 2200 || month < 1 || month > 12 || hour > 23 || minute > 59 || second > 59) return false;
  if (day < 1 || day > month_days[month - 1] + (month == 2 && leap(year) ? 1 : 0)) return false;
  long long days = days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  ns = ((days * 1440 + hour * 60 + minute) * 60 + second) * 1'000'000'000LL;
  return true;
}

}  // namespace

py::object futures_columns_frame(py::handle records, py::handle ticker, py::handle names, py::handle ids,
                                 py::handle data_fix_fn) {
  live_quote_rows::CompleteRows complete = nullptr;
  PyObject* keywords = nullptr;
  if (!data_fix_fn.is_none()) {
    keywords = own_binding(data_fix_fn, &live_quote_rows::Completions::futures, complete);
    if (!keywords) return py::object();
  }
  if (!PyList_CheckExact(records.ptr()) || !PyList_CheckExact(names.ptr()) || !PyList_CheckExact(ids.ptr()))
    return py::object();
  // The field name of each id: the first position of the id in the table.
  std::vector<std::pair<PyObject*, PyObject*>> by_id;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(ids.ptr()) && i < PyList_GET_SIZE(names.ptr()); ++i) {
    PyObject* id = PyList_GET_ITEM(ids.ptr(), i);
    PyObject* name = PyList_GET_ITEM(names.ptr(), i);
    if (!PyUnicode_CheckExact(id) || !PyUnicode_CheckExact(name)) return py::object();
    bool seen = false;
    for (auto& known : by_id) seen = seen || PyUnicode_Compare(known.first, id) == 0;
    if (!seen) by_id.emplace_back(id, name);
  }
  Answer answer;
  answer.owned.push_back(py::reinterpret_borrow<py::object>(records));
  answer.owned.push_back(py::reinterpret_borrow<py::object>(names));
  answer.slot(py::str("ticker"));
  Cell ticker_cell;
  if (!cell_of(ticker.ptr(), ticker_cell, answer.owned)) return py::object();
  std::vector<int> slots(by_id.size(), -1);
  const Py_ssize_t count = PyList_GET_SIZE(records.ptr());
  for (Py_ssize_t r = 0; r < count; ++r) {
    PyObject* record = PyList_GET_ITEM(records.ptr(), r);
    if (!PyDict_CheckExact(record)) return py::object();
    std::size_t row = answer.add_row();
    answer.put(row, 0, ticker_cell);
    Py_ssize_t position = 0, index = 0;
    PyObject *id, *raw;
    while (PyDict_Next(record, &position, &id, &raw)) {
      if (!PyUnicode_CheckExact(id)) return py::object();
      if (PyUnicode_CompareWithASCIIString(id, "5") == 0) continue;
      std::size_t known = by_id.size();
      if (index < static_cast<Py_ssize_t>(by_id.size()) && by_id[index].first == id) known = index;
      for (std::size_t k = 0; k < by_id.size() && known == by_id.size(); ++k)
        if (by_id[k].first == id || PyUnicode_Compare(by_id[k].first, id) == 0) known = k;
      // An unknown id fails the answer after the rows before it: the row-by-row path does that.
      if (known == by_id.size()) return py::object();
      ++index;
      Cell value = Cell::none();
      if (PyUnicode_CompareWithASCIIString(id, "1") == 0) {
        long long ns;
        if (!iso_time(raw, ns)) return py::object();
        value = Cell::time(ns);
      } else if (PyFloat_CheckExact(raw)) {
        value = Cell::of_float(PyFloat_AS_DOUBLE(raw));
      } else {
        float_into(raw, value);
      }
      if (slots[known] < 0) slots[known] = answer.slot(by_id[known].second);
      answer.put(row, slots[known], value);
    }
  }
  std::vector<char> kept(answer.rows, 1);
  if (complete && !complete(answer, keywords, kept)) return py::object();
  py::object built = answer_frame(answer, kept);
  if (built || !complete) return built;
  // The completion has run (and may have marked the stored row), so the rows
  // are not read again: they go to pandas whole as dictionaries.
  return globals.get<"pd">().attr("DataFrame")(rows_of_answer(answer, kept));
}

py::object frame_of_rows(py::handle rows) {
  if (!PyList_CheckExact(rows.ptr())) return py::object();
  Answer answer;
  const Py_ssize_t count = PyList_GET_SIZE(rows.ptr());
  for (Py_ssize_t r = 0; r < count; ++r) {
    PyObject* row = PyList_GET_ITEM(rows.ptr(), r);
    if (!PyDict_CheckExact(row)) return py::object();
    std::size_t at = answer.add_row();
    Py_ssize_t position = 0;
    PyObject *key, *value;
    std::size_t index = 0;
    while (PyDict_Next(row, &position, &key, &value)) {
      Cell cell;
      if (!PyUnicode_CheckExact(key) || !cell_of(value, cell, answer.owned)) return py::object();
      // The hint: the slot at this position of the first row.
      std::size_t hint = index < answer.order[0].size() ? static_cast<std::size_t>(answer.order[0][index]) : index;
      answer.put(at, answer.slot(key, hint), cell);
      ++index;
    }
  }
  return answer_frame(answer, std::vector<char>(answer.rows, 1));
}

py::object columns_frame(const XmlDocument& document, py::handle names, py::handle ids, py::handle data_fix_fn,
                         TimeForm time_form) {
  live_quote_rows::CompleteRows complete = nullptr;
  PyObject* keywords = nullptr;
  if (!data_fix_fn.is_none()) {
    auto which = time_form == TimeForm::Decimal ? &live_quote_rows::Completions::stock
                                                : &live_quote_rows::Completions::option;
    keywords = own_binding(data_fix_fn, which, complete);
    if (!keywords) return py::object();  // (a binding is always true: no other truth test is made)
  }
  Answer answer;
  if (!read_columns(document, names, ids, time_form, answer)) return py::object();
  std::vector<char> kept(answer.rows, 1);
  if (complete && !complete(answer, keywords, kept)) return py::object();
  return answer_frame(answer, kept);
}

}  // namespace live_quotes
