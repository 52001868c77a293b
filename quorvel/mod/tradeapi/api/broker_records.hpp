// Records the trading interfaces build from reply rows, entry by entry, as a
// table of entries says: which row field each entry reads, by key or with a
// default, and how it is converted (the object's own MARKET, SIDE and
// PRICETYPE tables, upper case, or a time stamp of a date and a time field).
#pragma once
#include <pybind11/pybind11.h>

#include <span>

#include "broker_calls.hpp"
#include "qv/host_internals.hpp"
#include "qv/names.hpp"
#include "qv/ordinary_error.hpp"
#include "qv/python.hpp"

namespace broker {
namespace py = pybind11;

enum class Read {
  key,       // row[field]: a missing field fails the record
  or_none,   // row.get(field): None when absent
  or_empty,  // row.get(field, ""): the empty text when absent
};

enum class Convert {
  none,        // the value as the reply sent it
  symbol,      // code, a point and `MARKET.revert(code)`; the bare code when that is None
  upper,       // `value.upper()`
  side,        // `SIDE.revert(value)`
  price_type,  // `PRICETYPE.revert(value)`
  time,        // time stamp of this field (the date) and `time_field`, both texts
  number,      // a finite number (an int that is not a bool, or a finite float)
  quantity,    // a finite number not below 0 (a quantity held or traded, cash available)
};

// The value of reply field `field` where a record reads a number: an int that is
// not a bool, or a finite float; with `non_negative`, not below 0 either. A value
// of another kind raises TypeError, a number out of bounds ValueError, each
// naming the field; either fails the query.
py::object checked_number(py::handle value, const char* field, bool non_negative = false);
py::object checked_number_slow(py::handle value, py::handle field, bool non_negative);

// The form read per row: an exact float or int that passes is answered here,
// inline, without a call (an int's sign read from the int itself); anything
// else goes through the full check.
inline py::object checked_number(py::handle value, py::handle field, bool non_negative = false) {
  PyObject* raw = value.ptr();
  if (PyFloat_CheckExact(raw)) {
    const double number = PyFloat_AS_DOUBLE(raw);
    if (number - number == 0 && !(non_negative && number < 0)) return py::reinterpret_borrow<py::object>(value);
  } else if (PyLong_CheckExact(raw) && !(non_negative && qv::long_sign(raw) < 0)) {
    return py::reinterpret_borrow<py::object>(value);
  }
  return checked_number_slow(value, field, non_negative);
}

// The value of reply field `field` where a record reads a date or time text: a
// `str`, else TypeError naming the field.
py::object checked_time_text(py::handle value, const char* field);

struct Entry {
  const char* key;
  const char* field;
  Read read = Read::key;
  Convert convert = Convert::none;
  const char* time_field = nullptr;  // for Convert::time, read by key
};

// What the conversions of one query need, read once per call from the object
// the query runs on (so a subclass's tables apply) and from the module.
struct RowContext {
  RowContext(py::handle self, py::handle name_dict_type, py::handle timestamp);
  py::object market_revert, side_revert, price_revert, name_dict_type, timestamp;
  // The object's MARKET reverts codes with the system's own operation and
  // table, so the suffix is found without calling it (market_codes.hpp).
  bool native_suffix = false;
};

// The context of a query on `self`, with the module's `NameDict` and
// `pd.Timestamp` read from its globals now.
RowContext row_context(py::handle self, const qv::ModuleGlobals& globals);

// The symbol of a bare code: code, a point and its exchange suffix, or the code.
py::object symbol_of(const RowContext& context, py::handle code);

py::object build_record(const RowContext& context, py::handle row, std::span<const Entry> entries);

// The rows of a reply's `result`: its list under `key`, or an empty list.
py::object rows_of(py::handle result, const char* key);

// One record per row of `result`'s "Array" list (none when absent), in order.
py::list records_of(const RowContext& context, py::handle result, std::span<const Entry> entries);

// Position records of the stock and margin accounts: one name per entry.
struct PositionFields {
  const char* name;
  const char* amount;
  const char* frozen_amount;
  const char* available_amount;
  const char* market_value;
  const char* cost_basis;
  const char* last_price;
};

// The dictionary from symbol to position record of a holdings reply; a later
// row of the same symbol replaces the earlier one.
py::object position_records(const RowContext& context, py::handle result, const PositionFields& fields);

// The account query pattern of the stock and margin interfaces: the request
// (its token looked up first, outside the guard), the call, the events and the
// two message forms. `build` turns a reply's truthy `result` into the answer.
struct AccountQuery {
  long req_type;
  long fun_id;
  QueryTexts texts;
};

py::dict account_request(py::handle self, const AccountQuery& query);

template <typename Build>
py::object run_account_query(py::handle self, const AccountQuery& query, const Services& services, Build&& build);

// The first-form message of a reply without result: prefix, the reply's id,
// "): " and its error message, or "参数输入有误".
py::object first_form(const char* prefix, py::handle reply);

// `error.message` of a reply when present and truthy, else `fallback`.
py::object reply_error_message(py::handle reply, const char* fallback);

template <typename Build>
py::object run_account_query(py::handle self, const AccountQuery& query, const Services& services, Build&& build) {
  py::dict request = account_request(self, query);
  try {
    py::object reply = qv::call_method<"call_rpc_json">(qv::get<"_trader_rpc">(self), request);
    py::object result = item_or(reply, "result", py::none());
    if (!qv::is_true(result)) qv::raise_instance(services.trade_exception(first_form(query.texts.failure_prefix, reply)));
    log_event(services.system_log, "info", query.texts.success_event,
              event_extra({{"status", broker::literal_text("success")}}, request));
    return build(result);
  } catch (py::error_already_set& error) {
    if (!qv::is_ordinary(error)) throw;
    fail_with_trace(services, query.texts.fail_event, event_extra({{"status", literal_text("fail")}}, request),
                    query.texts.failure_format, error);
  }
}

}  // namespace broker
