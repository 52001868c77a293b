// The row loop over an XML answer of the stock and option quote services.
//
// The document is read by the host's element tree (its None answers for a
// missing child or attribute are part of the contract); the loop, the value
// conversions and the completion of each row run here.
#include <pybind11/pybind11.h>

#include <charconv>
#include <string>
#include <string_view>

#include "live_quotes_parts.hpp"
#include "qv/names.hpp"
#include "qv/ordinary_error.hpp"
#include "qv/python.hpp"

namespace live_quotes {
namespace {

// A decimal quote time written as plain digits, read without the host's
// int() and slicing: "<year - 1990>MMDDHHMM" becomes "YYYYMMDD HHMM" for
// the Timestamp parse. Empty when the text takes another form (signs,
// blanks, underscores, a year offset of 0 or too many digits), which the
// host then reads, with its own errors.
std::string plain_decimal_time(py::handle text) {
  if (!PyUnicode_CheckExact(text.ptr()) || !PyUnicode_IS_ASCII(text.ptr())) return {};
  std::string digits(reinterpret_cast<const char*>(PyUnicode_DATA(text.ptr())), PyUnicode_GET_LENGTH(text.ptr()));
  for (char c : digits)
    if (c < '0' || c > '9') return {};
  digits.erase(0, digits.find_first_not_of('0'));
  if (digits.size() < 9 || digits.size() > 17) return {};
  long long year = std::stoll(digits.substr(0, digits.size() - 8)) + 1990;
  return std::to_string(year) + digits.substr(digits.size() - 8, 4) + " " + digits.substr(digits.size() - 4);
}

py::object read_time(py::handle text, TimeForm form) {
  py::object pd_timestamp = qv::attr(globals.get<"pd">(), "Timestamp");
  if (form == TimeForm::Text) return pd_timestamp(text);
  if (form == TimeForm::DateOrDecimal && py::len(text) == 8) return pd_timestamp(text);
  std::string plain = plain_decimal_time(text);
  if (!plain.empty()) return pd_timestamp(py::str(plain));
  return convert_dt(qv::lookup("builtins", "int")(text), py::int_(0));
}

// The value of one item, or None when it has no readable value.
py::object item_value(py::handle item, bool is_time, TimeForm form) {
  try {
    py::object text = qv::get<"text">(qv::call_method<"find">(item, "Value"));
    if (is_time) return read_time(text, form);
    return qv::checked(PyNumber_Float(text.ptr()));
  } catch (py::error_already_set& error) {
    if (!qv::is_ordinary(error)) throw;
  }
  return py::none();
}

// Appends `row` as the completion gives it (or as it is, without one); the
// completed row is the next one's preceding row. A completion drops its row
// by raising an ordinary error; the preceding row then stays.
void append_completed(py::list& rows, const py::dict& row, bool completes, py::handle data_fix_fn,
                      py::object& preceding) {
  try {
    py::object kept = completes ? data_fix_fn(row, py::arg("last_symbol_dict") = preceding) : py::object(row);
    preceding = kept;
    rows.append(preceding);
  } catch (py::error_already_set& error) {
    if (!qv::is_ordinary(error)) throw;
  }
}

// The field name of each known id, taken once per answer: the first position
// of the id in the table, as `list.index` finds it.
py::dict names_by_id(py::handle names, py::handle ids) {
  py::dict by_id;
  py::list name_list = py::reinterpret_borrow<py::list>(names);
  size_t position = 0;
  for (py::handle id : ids) {
    if (!by_id.contains(id) && position < py::len(name_list)) by_id[id] = name_list[position];
    ++position;
  }
  return by_id;
}

py::object name_of(const py::dict& by_id, py::handle names, py::handle ids, py::handle id) {
  if (id && PyUnicode_CheckExact(id.ptr())) {
    PyObject* name = PyDict_GetItemWithError(by_id.ptr(), id.ptr());
    if (name) return py::reinterpret_borrow<py::object>(name);
    if (PyErr_Occurred()) throw py::error_already_set();  // by hand: null alone is a missing key
  }
  // Unknown (or not a text): the table answers, with its own look-up error.
  return field_name(names, ids, id);
}

// The answer read through the module's `ET` as it is now (replaced, or not the
// element tree the module imported).
py::object parse_with_tree(py::handle text, py::handle names, py::handle ids, py::handle data_fix_fn,
                           TimeForm time_form) {
  py::list rows;
  py::object root = qv::call_method<"fromstring">(globals.get<"ET">(), text);
  py::object result = qv::call_method<"find">(root, "DataResult");
  if (result.is_none() || py::len(result) == 0) return frame(rows);

  const bool completes = qv::is_true(data_fix_fn);
  const py::dict by_id = PyList_CheckExact(names.ptr()) ? names_by_id(names, ids) : py::dict();
  py::object preceding = py::dict();
  py::str ticker_key("ticker"), time_id("1"), ticker_id("5");
  for (py::handle code_index : qv::call_method<"findall">(result, "CodeIndex")) {
    py::object code = qv::call_method<"get">(code_index, "Code");
    for (py::handle record : qv::call_method<"findall">(code_index, "Record")) {
      py::dict row;
      row[ticker_key] = code;
      for (py::handle item : qv::call_method<"findall">(record, "Item")) {
        py::object id = qv::call_method<"get">(item, "Id");
        if (qv::equals(id, ticker_id)) continue;  // the ticker comes from the CodeIndex
        py::object value = item_value(item, qv::equals(id, time_id), time_form);
        // An id the table does not know fails the whole answer.
        row[name_of(by_id, names, ids, id)] = value;
      }
      append_completed(rows, row, completes, data_fix_fn, preceding);
    }
  }
  return frame(rows);
}

}  // namespace

// A number written plainly (sign, digits, one point, an exponent) read
// without the host: correctly rounded as the host's float() reads it. False
// for anything else (blanks, underscores, words, values out of range), which
// the host then reads.
bool plain_number(std::string_view text, double& out) {
  std::size_t i = 0, n = text.size();
  if (i < n && (text[i] == '+' || text[i] == '-')) ++i;
  std::size_t digits = 0;
  while (i < n && text[i] >= '0' && text[i] <= '9') ++i, ++digits;
  if (i < n && text[i] == '.') {
    ++i;
    while (i < n && text[i] >= '0' && text[i] <= '9') ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < n && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < n && (text[i] == '+' || text[i] == '-')) ++i;
    std::size_t exponent = 0;
    while (i < n && text[i] >= '0' && text[i] <= '9') ++i, ++exponent;
    if (exponent == 0) return false;
  }
  if (i != n) return false;
  const char* first = text.data() + (text[0] == '+' ? 1 : 0);
  auto [end, error] = std::from_chars(first, text.data() + n, out);
  return error == std::errc() && end == text.data() + n;
}

namespace {

// The value of one item of a read document, as `item_value` reads the tree.
py::object document_value(const XmlItem& item, bool is_time, TimeForm form) {
  if (item.value == XmlItem::NoValue) return py::none();  // no Value element: its text cannot be read
  try {
    py::object text = item.value == XmlItem::Text ? py::object(py::str(item.text)) : py::none();
    if (is_time) return read_time(text, form);
    double number;
    if (item.value == XmlItem::Text && plain_number(item.text, number)) return py::float_(number);
    return qv::checked(PyNumber_Float(text.ptr()));
  } catch (py::error_already_set& error) {
    if (!qv::is_ordinary(error)) throw;
  }
  return py::none();
}

// The rows of a read document, each handed to the completion as it comes.
py::object rows_from_document(const XmlDocument& document, py::handle names, py::handle ids, py::handle data_fix_fn,
                              TimeForm time_form) {
  py::list rows;
  const bool completes = qv::is_true(data_fix_fn);
  const py::dict by_id = PyList_CheckExact(names.ptr()) ? names_by_id(names, ids) : py::dict();
  py::object preceding = py::dict();
  py::str ticker_key("ticker");
  for (const XmlGroup& group : document.groups) {
    py::object code = group.has_code ? py::object(py::str(group.code)) : py::none();
    for (const XmlRecord& record : group.records) {
      py::dict row;
      row[ticker_key] = code;
      for (const XmlItem& item : record.items) {
        if (item.has_id && item.id == "5") continue;  // the ticker comes from the CodeIndex
        py::object id = item.has_id ? py::object(py::str(item.id)) : py::none();
        py::object value = document_value(item, item.has_id && item.id == "1", time_form);
        row[name_of(by_id, names, ids, id)] = value;
      }
      append_completed(rows, row, completes, data_fix_fn, preceding);
    }
  }
  return frame(rows);
}

struct OwnImports {
  PyObject *et, *fromstring, *xml_parser, *tree_builder, *pd, *data_frame, *timestamp;
};
OwnImports own{};

PyObject* module_attr(PyObject* module, const char* name) {
  PyObject* dict = PyModule_GetDict(module);  // borrowed
  return dict ? PyDict_GetItemString(dict, name) : nullptr;  // by hand: null alone is a missing name
}

// The element tree the module imported, unchanged: its parser is the one read here.
bool own_tree() {
  PyObject* et = globals.get<"ET">().ptr();
  return et == own.et && module_attr(et, "fromstring") == own.fromstring &&
         module_attr(et, "XMLParser") == own.xml_parser && module_attr(et, "TreeBuilder") == own.tree_builder;
}

}  // namespace

// Exact bytes, every one below 0x80.
bool ascii_bytes(py::handle answer) {
  if (!PyBytes_CheckExact(answer.ptr())) return false;
  const auto* data = reinterpret_cast<const unsigned char*>(PyBytes_AS_STRING(answer.ptr()));
  const Py_ssize_t size = PyBytes_GET_SIZE(answer.ptr());
  unsigned char seen = 0;
  for (Py_ssize_t i = 0; i < size; ++i) seen |= data[i];
  return seen < 0x80;
}

bool own_pandas() {
  PyObject* pd = globals.get<"pd">().ptr();
  return pd == own.pd && module_attr(pd, "DataFrame") == own.data_frame &&
         module_attr(pd, "Timestamp") == own.timestamp;
}

void keep_own_imports() {
  py::object et = globals.get<"ET">(), pd = globals.get<"pd">();
  auto keep = [](py::object value) { return value.release().ptr(); };
  own = {keep(et), keep(et.attr("fromstring")), keep(et.attr("XMLParser")), keep(et.attr("TreeBuilder")),
         keep(pd), keep(pd.attr("DataFrame")), keep(pd.attr("Timestamp"))};
}

py::object parse_xml_answer(py::handle answer, py::handle names, py::handle ids, py::handle data_fix_fn,
                            TimeForm time_form) {
  XmlDocument document;
  if (ascii_bytes(answer) && own_tree()) {
    // gb2312 maps every ASCII byte to itself: the decoded text is these bytes.
    document = read_quote_xml(PyBytes_AS_STRING(answer.ptr()), PyBytes_GET_SIZE(answer.ptr()));
  } else {
    py::object text = qv::call_method<"decode">(answer, "gb2312");
    if (!PyUnicode_CheckExact(text.ptr()) || !own_tree())
      return parse_with_tree(text, names, ids, data_fix_fn, time_form);
    document = read_quote_xml(text);
  }
  if (!document.has_result || !document.result_has_children) return frame(py::list());
  if (time_form != TimeForm::Text && own_pandas()) {
    py::object done = columns_frame(document, names, ids, data_fix_fn, time_form);
    if (done) return done;
  }
  return rows_from_document(document, names, ids, data_fix_fn, time_form);
}

}  // namespace live_quotes
