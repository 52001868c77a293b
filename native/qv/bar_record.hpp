// Reading the field records of bars and ticks.
//
// A record is anything subscripted by field name: a dictionary, a numpy
// structured record, a frame row. A missing field shows as KeyError (a
// dictionary) or ValueError (a structured record); the views that fall back
// to other sources treat exactly these two as "not in the record".
#pragma once
#include <pybind11/pybind11.h>

namespace qv {
namespace py = pybind11;

// `record[key]`, or an empty object when the subscript raises KeyError or
// ValueError (the error is cleared). Any other error propagates. Checked
// without a C++ exception, since minute records miss some fields on every bar.
py::object getitem_or_null(py::handle record, py::handle key);

// A record's time value as a standard date-time. A number (int, float or numpy
// scalar) is read as its decimal digits, YYYYMMDDHHMMSS or YYYYMMDD, as the
// stores write them; anything else goes through pandas
// `Timestamp(value).to_pydatetime()`. A number of another length raises
// ValueError.
py::object record_time(py::handle value);

// The daily bar of `order_book_id` at the environment's calendar time, as the
// environment's data proxy gives it (None when there is none).
py::object daily_bar(py::handle env, py::handle order_book_id);

}  // namespace qv
