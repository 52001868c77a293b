/*
 * Checks reply values and turns reply rows into records for the broker account modules. Each value
 * is read by key or with a default and checked as a finite number or as text, then converted
 * through the account's MARKET, SIDE and PRICETYPE revert functions, which a RowContext holds once
 * per query. build_record applies a table of Entry rules to one row, records_of maps it over a
 * reply's `Array`, and position_records builds one record per security with a computed profit and
 * profit rate. account_request builds the request dictionary and the error helpers build the texts
 * for a failed reply, while invalid values raise the host's TypeError or ValueError naming the
 * field.
 */
#include "broker_records.hpp"

#include <cmath>
#include <cstring>
#include <optional>

#include "market_codes.hpp"
#include "qv/kept.hpp"
#include "qv/names.hpp"
#include "qv/number.hpp"
#include "qv/python.hpp"

namespace broker {
namespace {

// A reply value a record cannot take: the field's name and the value's repr.
constexpr const char* kNotANumber = "回报字段 {} 的值不是有限数值: {}";
constexpr const char* kNegative = "回报字段 {} 的值不能为负数: {}";
constexpr const char* kNotATimeText = "回报字段 {} 的值不是时间文本: {}";

// Read::key uses `item` and Read::or_none gives None for a missing field; Read::or_empty falls
// through to the return after the switch, which gives "".
py::object read(py::handle row, const char* field, Read how) {
  switch (how) {
    case Read::key:
      return item(row, field);
    case Read::or_none:
      return item_or(row, field, py::none());
    case Read::or_empty:
      break;
  }
  return item_or(row, field, py::str(""));
}

// `round(value, 4)`: a float as the host rounds it (qv::round_decimal), an int
// is its own result; anything else asks the host.
py::object rounded(const qv::Number& value) {
  if (std::optional<double> real = value.float_value()) return py::float_(qv::round_decimal(*real, 4));
  if (!value.is_object()) return value.to_python();
  // The builtin `round` is looked up once for the process and then reused by every call.
  const py::object& round_function = qv::kept_for_process([] { return qv::lookup("builtins", "round"); });
  return qv::call(round_function, value.to_python(), py::int_(4));
}

// `code + "." + suffix` of a text code; an ASCII one is written in place.
py::object dotted(py::handle code, const char* suffix) {
  // A non-ASCII code is formatted by the host; an ASCII one is built directly, e.g. "600000" and
  // "SH" give the 9-character "600000.SH".
  if (!PyUnicode_IS_ASCII(code.ptr())) return qv::checked(PyUnicode_FromFormat("%U.%s", code.ptr(), suffix));
  const Py_ssize_t length = PyUnicode_GET_LENGTH(code.ptr());
  const auto suffix_length = static_cast<Py_ssize_t>(std::strlen(suffix));
  // A maximum character of 127 makes a compact one-byte-per-character string, so its data can be
  // written as chars; this also requires `suffix` to be ASCII.
  py::object text = qv::checked(PyUnicode_New(length + 1 + suffix_length, 127));
  auto* out = static_cast<char*>(PyUnicode_DATA(text.ptr()));
  std::memcpy(out, PyUnicode_DATA(code.ptr()), static_cast<size_t>(length));
  out[length] = '.';
  std::memcpy(out + length + 1, suffix, static_cast<size_t>(suffix_length));
  return text;
}

// Whether `market.revert` is the system's own operation over its own table.
bool reverts_natively(py::handle market, py::handle revert) {
  // True only when `revert` has a `__func__` that is not a Python function, that function is
  // broker_app's MARKET.revert, and `re_revert` is the built-in suffix table; a revert written in
  // Python, or any other table, sends symbol_of through the call instead.
  py::object function = qv::getattr_or(revert, "__func__", py::none());
  if (function.is_none() || PyFunction_Check(function.ptr())) return false;
  py::object module = qv::getattr_or(function, "__module__", py::none());
  py::object qualname = qv::getattr_or(function, "__qualname__", py::none());
  if (!PyUnicode_Check(module.ptr()) || !PyUnicode_Check(qualname.ptr())) return false;
  if (PyUnicode_CompareWithASCIIString(module.ptr(), "quorvel.mod.tradeapi.api.broker_app") != 0 ||
      PyUnicode_CompareWithASCIIString(qualname.ptr(), "MARKET.revert") != 0)
    return false;
  return is_builtin_suffix_table(qv::getattr_or(market, "re_revert", py::none()));
}

// A value of the wrong kind is the host's TypeError, a number out of bounds its ValueError.
[[noreturn]] void refuse_value(PyObject* kind, const char* templ, py::handle field, py::handle value) {
  // The field's name and the repr of the value are formatted into the template; the function
  // always throws.
  py::object text = py::str(templ).attr("format")(field, py::repr(value));
  PyErr_SetObject(kind, text.ptr());
  throw py::error_already_set();
}

// Whether a number known to be an int or a float is below 0, read in C++ (an
// int of any size by its sign).
bool below_zero(py::handle value) {
  if (PyFloat_Check(value.ptr())) return PyFloat_AS_DOUBLE(value.ptr()) < 0;
  int overflow = 0;
  // An int beyond a long long sets `overflow` to its sign: -10**30 gives -1 and counts as below 0,
  // while 10**30 gives 1 and does not.
  const long long small = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
  if (small == -1 && PyErr_Occurred()) throw py::error_already_set();  // by hand: -1 is also a value
  return overflow < 0 || (overflow == 0 && small < 0);
}

}  // namespace

py::object checked_number(py::handle value, const char* field, bool non_negative) {
  return checked_number_slow(value, qv::interned(field), non_negative);
}

// A float passes only when it is finite, so nan or inf is a ValueError. An int passes, but a bool
// is a TypeError even though bool is an int subtype, and any other kind, such as the text "12", is
// a TypeError. The object is returned unchanged, so 12.0 stays a float.
py::object checked_number_slow(py::handle value, py::handle field, bool non_negative) {
  PyObject* raw = value.ptr();
  if (PyFloat_Check(raw)) {
    if (!std::isfinite(PyFloat_AS_DOUBLE(raw))) refuse_value(PyExc_ValueError, kNotANumber, field, value);
  } else if (!PyLong_Check(raw) || PyBool_Check(raw)) {
    refuse_value(PyExc_TypeError, kNotANumber, field, value);
  }
  if (non_negative && below_zero(value)) refuse_value(PyExc_ValueError, kNegative, field, value);
  return py::reinterpret_borrow<py::object>(value);
}

py::object checked_time_text(py::handle value, const char* field) {
  if (!PyUnicode_Check(value.ptr())) refuse_value(PyExc_TypeError, kNotATimeText, qv::interned(field), value);
  return py::reinterpret_borrow<py::object>(value);
}

// Each revert is fetched from `self` once, and whether MARKET reverts natively is decided once per
// context.
RowContext::RowContext(py::handle self, py::handle name_dict, py::handle timestamp_type)
    : market_revert(qv::get<"revert">(qv::get<"MARKET">(self))),
      side_revert(qv::get<"revert">(qv::get<"SIDE">(self))),
      price_revert(qv::get<"revert">(qv::get<"PRICETYPE">(self))),
      name_dict_type(py::reinterpret_borrow<py::object>(name_dict)),
      timestamp(py::reinterpret_borrow<py::object>(timestamp_type)),
      native_suffix(reverts_natively(qv::get<"MARKET">(self), market_revert)) {}

RowContext row_context(py::handle self, const qv::ModuleGlobals& globals) {
  return RowContext(self, globals.get<"NameDict">(), qv::get<"Timestamp">(globals.get<"pd">()));
}

py::object symbol_of(const RowContext& context, py::handle code) {
  // The native path runs only for an exact str: a code without a known suffix comes back
  // unchanged, and any other code gains "." and the suffix.
  if (context.native_suffix && PyUnicode_CheckExact(code.ptr())) {
    const char* suffix = bare_code_suffix(code);
    if (suffix == nullptr) return py::reinterpret_borrow<py::object>(code);
    return dotted(code, suffix);
  }
  // Otherwise MARKET's revert is called; a None result leaves the code unchanged, and any other
  // result is appended after a "." by host addition.
  py::object suffix = qv::call(context.market_revert, code);
  if (suffix.is_none()) return py::reinterpret_borrow<py::object>(code);
  py::object dotted = qv::checked(PyNumber_Add(code.ptr(), py::str(".").ptr()));
  return qv::checked(PyNumber_Add(dotted.ptr(), suffix.ptr()));
}

// Entries run in table order, and each one is read, converted and set on a fresh NameDict record.
py::object build_record(const RowContext& context, py::handle row, std::span<const Entry> entries) {
  Record record(context.name_dict_type);
  for (const Entry& entry : entries) {
    py::object value = read(row, entry.field, entry.read);
    switch (entry.convert) {
      case Convert::none:
        break;
      case Convert::symbol:
        value = symbol_of(context, value);
        break;
      case Convert::upper:
        value = qv::call_method<"upper">(value);
        break;
      case Convert::side:
        value = qv::call(context.side_revert, value);
        break;
      case Convert::price_type:
        value = qv::call(context.price_revert, value);
        break;
      case Convert::time:
        // The date field and then the time field must both be text before joined_time combines
        // them with the Timestamp type.
        checked_time_text(value, entry.field);
        value = joined_time(context.timestamp, value,
                            checked_time_text(item(row, entry.time_field), entry.time_field));
        break;
      case Convert::number:
        // The number and quantity conversions only check the value; it is stored as read.
        checked_number(value, entry.field);
        break;
      case Convert::quantity:
        checked_number(value, entry.field, true);
        break;
    }
    record.set(entry.key, value);
  }
  return record.done();
}

py::object rows_of(py::handle result, const char* key) { return item_or(result, key, py::list()); }

py::list records_of(const RowContext& context, py::handle result, std::span<const Entry> entries) {
  py::list records;
  for (py::handle row : rows_of(result, "Array")) records.append(build_record(context, row, entries));
  return records;
}

// Each row makes one record keyed by its symbol, so a later row with the same symbol replaces the
// earlier one. `pnl` is `NetMoney` when that is truthy and (last - cost) * amount otherwise;
// `profit_rate` is (last - cost) / cost, or None when the cost is 0, and both are rounded to 4
// places. For example, last 12, cost 10, amount 100 and no NetMoney give pnl 200 and rate 0.2.
py::object position_records(const RowContext& context, py::handle result, const PositionFields& fields) {
  // Every name read or written per row, resolved once; the row fields in the
  // order of `Field`.
  enum Field : size_t { security_id, name, amount, frozen, available, market_value, cost, last, net_money };
  RowKeys row_keys({qv::interned("SecurityID"), qv::interned(fields.name), qv::interned(fields.amount),
                    qv::interned(fields.frozen_amount), qv::interned(fields.available_amount),
                    qv::interned(fields.market_value), qv::interned(fields.cost_basis), qv::interned(fields.last_price),
                    qv::interned("NetMoney")});
  const py::handle symbol_key = qv::name<"symbol">(), pnl_key = qv::name<"pnl">(),
                   rate_key = qv::name<"profit_rate">();
  const py::handle keys[] = {symbol_key,
                             qv::name<"name">(),
                             qv::name<"amount">(),
                             qv::name<"frozen_amount">(),
                             qv::name<"available_amount">(),
                             qv::name<"market_value">(),
                             qv::name<"cost_basis">(),
                             qv::name<"last_price">(),
                             pnl_key,
                             rate_key};
  const RecordType type(context.name_dict_type);
  const py::dict layout = RecordType::layout(keys);
  py::dict positions;
  py::object zero = py::int_(0);
  bool first = true;
  for (py::handle row : rows_of(result, "Array")) {
    if (first) row_keys.adopt(row);
    first = false;
    py::object symbol = symbol_of(context, row_keys.item(row, security_id));
    py::object record = type.make(layout);
    type.set(record, keys[0], symbol);
    type.set(record, keys[1], row_keys.item(row, name));
    // Quantities held are never below 0; prices, values and the profit may be.
    py::object amount_value = checked_number(row_keys.item(row, amount), row_keys.name(amount), true);
    type.set(record, keys[2], amount_value);
    type.set(record, keys[3], checked_number(row_keys.item(row, frozen), row_keys.name(frozen), true));
    type.set(record, keys[4], checked_number(row_keys.item(row, available), row_keys.name(available), true));
    type.set(record, keys[5], checked_number(row_keys.item(row, market_value), row_keys.name(market_value)));
    py::object cost_value = checked_number(row_keys.item(row, cost), row_keys.name(cost));
    py::object last_value = checked_number(row_keys.item(row, last), row_keys.name(last));
    type.set(record, keys[6], cost_value);
    type.set(record, keys[7], last_value);
    // `NetMoney` is optional and defaults to 0, which sends pnl to the computed form.
    py::object net_money_value = checked_number(row_keys.item_or(row, net_money, zero), row_keys.name(net_money));
    // (last - cost) * amount and (last - cost) / cost, each as the host computes it.
    const qv::Number last_price = qv::Number::from(last_value), cost_basis = qv::Number::from(cost_value);
    type.set(record, pnl_key,
             qv::is_true(net_money_value) ? rounded(qv::Number::from(net_money_value))
                                          : rounded((last_price - cost_basis) * qv::Number::from(amount_value)));
    type.set(record, rate_key,
             qv::is_true(cost_value) ? rounded((last_price - cost_basis) / cost_basis) : py::none());
    qv::checked_status(PyDict_SetItem(positions.ptr(), symbol.ptr(), record.ptr()));
  }
  return positions;
}

// Builds `{ReqType, method: "stockvyn", params: {FunID, fund_token}}`; the token is fetched from
// `self._get_account_token()` on each request.
py::dict account_request(py::handle self, const AccountQuery& query) {
  py::dict params;
  params["FunID"] = py::int_(query.fun_id);
  params["fund_token"] = qv::call_method<"_get_account_token">(self);
  py::dict request;
  request["ReqType"] = py::int_(query.req_type);
  request["method"] = py::str("stockvyn");
  request["params"] = params;
  return request;
}

// The fallback is used when `error` is absent, is not a dict or is empty, or when its `message` is
// absent or falsy.
py::object reply_error_message(py::handle reply, const char* fallback) {
  py::object error = item_or(reply, "error", py::none());
  // Only a dictionary carries a message; anything else there says nothing.
  if (PyDict_Check(error.ptr()) && qv::is_true(error)) {
    py::object message = item_or(error, "message", py::none());
    if (qv::is_true(message)) return message;
  }
  return py::str(fallback);
}

py::object first_form(const char* prefix, py::handle reply) {
  // For example, prefix "P(", reply id 7 and error message "m" give "P(7): m"; without a usable
  // message, the kBadInput text is used.
  py::str text = py::str(prefix) + py::str(item(reply, "id")) + py::str("): ") +
                 py::str(reply_error_message(reply, kBadInput));
  return text;
}

}  // namespace broker
