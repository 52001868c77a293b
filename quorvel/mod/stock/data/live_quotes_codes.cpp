// The two time forms of the quote services and the quote code of an
// instrument.
//
// A minute time code packs one minute into 28 bits (year since 1900, month,
// day, hour, minute); a decimal quote time is the year since 1990 followed by
// MMDDHHMM. Both are read and written here without going through texts of
// binary digits, except where a value does not fit, which is left to the
// host so its errors are the host's.
#include <pybind11/pybind11.h>

#include <string>

#include "live_quotes_parts.hpp"
#include "qv/names.hpp"
#include "qv/ordinary_error.hpp"
#include "qv/python.hpp"

namespace live_quotes {
namespace {

constexpr long long kFixedYear = 1900;
constexpr long long kFixedYearOld = 1990;

py::object timestamp(py::handle text) { return globals.get<"pd">().attr("Timestamp")(text); }

// Text to minute time code. A year outside 1900-2155 makes the binary text
// longer or signed, so the code is built as that text and read back by the
// host, which then answers as it would (a shifted value or a ValueError).
py::object encode_minute(py::handle text) {
  py::object stamp = timestamp(text);
  auto field = [&](const char* name) { return py::cast<long long>(stamp.attr(name)); };
  long long year = field("year") - kFixedYear;
  long long month = field("month"), day = field("day"), hour = field("hour"), minute = field("minute");
  if (year >= 0 && year < 256)
    return py::int_((year << 20) | (month << 16) | (day << 11) | (hour << 6) | minute);
  py::object bits = py::str("0000{:08b}{:04b}{:05b}{:05b}{:06b}").format(year, month, day, hour, minute);
  return qv::lookup("builtins", "int")(bits, 2);
}

// Minute time code to Timestamp: the code's binary digits padded to 28 and
// cut into the five fields.
py::object decode_minute(py::handle value) {
  std::string bits = py::cast<std::string>(qv::lookup("builtins", "format")(value, "b"));
  if (bits.size() < 28) bits.insert(0, 28 - bits.size(), '0');
  py::object to_int = qv::lookup("builtins", "int");
  auto part = [&](size_t from, size_t count) { return py::cast<long long>(to_int(py::str(bits.substr(from, count)), 2)); };
  long long year = part(0, 8) + kFixedYear;
  return timestamp(py::str("{}-{}-{} {}:{}").format(year, part(8, 4), part(12, 5), part(17, 5), part(22, 6)));
}

// Decimal quote time to Timestamp: the digits before the last eight are the
// year since 1990 (none raises the host's ValueError of int("")).
py::object decode_decimal(py::handle value) {
  py::str text(value);
  auto slice = [&](Py_ssize_t from, Py_ssize_t to) {
    return py::str(qv::checked(PySequence_GetSlice(text.ptr(), from, to)));
  };
  Py_ssize_t size = py::len(text);
  auto at = [&](Py_ssize_t index) { return index < 0 ? std::max<Py_ssize_t>(size + index, 0) : index; };
  py::object year = qv::lookup("builtins", "int")(slice(0, at(-8))) + py::int_(kFixedYearOld);
  py::str day = slice(at(-8), at(-4)), minute = slice(at(-4), size);
  return globals.get<"pd">().attr("Timestamp")(py::str("{}{} {}").format(year, day, minute));
}

}  // namespace

py::object convert_dt(py::object date_obj, py::object binary) {
  if (PyUnicode_Check(date_obj.ptr())) return encode_minute(date_obj);
  if (qv::is_true(binary)) return decode_minute(date_obj);
  return decode_decimal(date_obj);
}

py::object trans_talvo_code(py::object instrument, py::object with_market) {
  try {
    if (qv::is_true(with_market))
      return py::str("{}({})").format(qv::get<"market_hq">(instrument), qv::get<"symbol_hq">(instrument));
    return qv::get<"symbol_hq">(instrument);
  } catch (py::error_already_set& error) {
    if (!qv::is_ordinary(error)) throw;
  }
  // Without the quote attributes the code is the order book id's prefix.
  return qv::call_method<"split">(qv::get<"order_book_id">(instrument), ".")[py::int_(0)];
}

py::object field_name(py::handle names, py::handle ids, py::handle id) {
  return names[qv::call_method<"index">(ids, id)];
}

py::object to_float_or_none(py::handle value) {
  PyObject* number = PyNumber_Float(value.ptr());
  if (number) return py::reinterpret_steal<py::object>(number);
  py::error_already_set error;
  if (!qv::is_ordinary(error)) throw error;
  return py::none();
}

py::object frame(py::handle rows) {
  if (PyList_CheckExact(rows.ptr()) && PyList_GET_SIZE(rows.ptr()) > 0 && own_pandas()) {
    py::object built = frame_of_rows(rows);
    if (built) return built;
  }
  return globals.get<"pd">().attr("DataFrame")(rows);
}

double now_seconds() { return py::cast<double>(qv::call_method<"time">(globals.get<"time">())); }

void log_end(double started, py::handle answer, py::handle trade_type) {
  double usetime = now_seconds() - started;
  py::dict extra;
  extra["usetime"] = usetime;
  extra["size"] = qv::call_method<"getsizeof">(globals.get<"sys">(), answer);
  extra["tradeType"] = trade_type;
  qv::attr(globals.get<"system_log">(), "info")("get_live_quotes_end", py::arg("extra") = extra);
}

py::object period_text(bool minute, py::handle start, py::handle end) {
  if (minute)
    return py::str("12289({start}-{end})")
        .format(py::arg("start") = convert_dt(py::reinterpret_borrow<py::object>(start), py::int_(0)),
                py::arg("end") = convert_dt(py::reinterpret_borrow<py::object>(end), py::int_(0)));
  py::object stamp = globals.get<"pd">().attr("Timestamp");
  return py::str("16384({start}-{end})")
      .format(py::arg("start") = qv::call_method<"strftime">(stamp(start), "%Y%m%d"),
              py::arg("end") = qv::call_method<"strftime">(stamp(end), "%Y%m%d"));
}

py::object joined_ids(py::handle ids) { return qv::call_method<"join">(py::str(","), ids); }

}  // namespace live_quotes
