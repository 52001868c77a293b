#include "broker_records.hpp"

#include "qv/names.hpp"
#include "qv/python.hpp"

namespace broker {
namespace {

constexpr const char* kBadInput = "参数输入有误";

py::object checked(PyObject* result) {
  if (result == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(result);
}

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

py::object rounded(py::handle value) {
  static py::handle round_function = qv::lookup("builtins", "round").release();
  return qv::call(round_function, value, py::int_(4));
}

py::object minus(py::handle a, py::handle b) { return checked(PyNumber_Subtract(a.ptr(), b.ptr())); }

}  // namespace

RowContext::RowContext(py::handle self, py::handle name_dict, py::handle timestamp_type)
    : market_revert(qv::get<"revert">(qv::get<"MARKET">(self))),
      side_revert(qv::get<"revert">(qv::get<"SIDE">(self))),
      price_revert(qv::get<"revert">(qv::get<"PRICETYPE">(self))),
      name_dict_type(py::reinterpret_borrow<py::object>(name_dict)),
      timestamp(py::reinterpret_borrow<py::object>(timestamp_type)) {}

py::object symbol_of(const RowContext& context, py::handle code) {
  py::object suffix = qv::call(context.market_revert, code);
  if (suffix.is_none()) return py::reinterpret_borrow<py::object>(code);
  py::object dotted = checked(PyNumber_Add(code.ptr(), py::str(".").ptr()));
  return checked(PyNumber_Add(dotted.ptr(), suffix.ptr()));
}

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
        value = joined_time(context.timestamp, value, item(row, entry.time_field));
        break;
    }
    record.set(entry.key, value);
  }
  return record.done();
}

py::object rows_of(py::handle result, const char* key) { return item_or(result, key, py::list()); }

py::object position_records(const RowContext& context, py::handle result, const PositionFields& fields) {
  py::dict positions;
  py::object zero = py::int_(0);
  for (py::handle row : rows_of(result, "Array")) {
    py::object symbol = symbol_of(context, item(row, "SecurityID"));
    Record record(context.name_dict_type);
    record.set("symbol", symbol).set("name", item(row, fields.name));
    py::object amount = item(row, fields.amount);
    record.set("amount", amount)
        .set("frozen_amount", item(row, fields.frozen_amount))
        .set("available_amount", item(row, fields.available_amount))
        .set("market_value", item(row, fields.market_value));
    py::object cost = item(row, fields.cost_basis);
    py::object last = item(row, fields.last_price);
    record.set("cost_basis", cost).set("last_price", last);
    py::object net_money = item_or(row, "NetMoney", zero);
    py::object pnl = qv::is_true(net_money) ? net_money : checked(PyNumber_Multiply(minus(last, cost).ptr(), amount.ptr()));
    record.set("pnl", rounded(pnl));
    py::object rate = py::none();
    if (qv::is_true(cost)) rate = rounded(checked(PyNumber_TrueDivide(minus(last, cost).ptr(), cost.ptr())));
    record.set("profit_rate", rate);
    positions[symbol] = record.done();
  }
  return positions;
}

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

py::object reply_error_message(py::handle reply, const char* fallback) {
  py::object error = item_or(reply, "error", py::none());
  if (qv::is_true(error)) {
    py::object message = item_or(error, "message", py::none());
    if (qv::is_true(message)) return message;
  }
  return py::str(fallback);
}

py::object first_form(const char* prefix, py::handle reply) {
  py::str text = py::str(prefix) + py::str(item(reply, "id")) + py::str("): ") +
                 py::str(reply_error_message(reply, kBadInput));
  return text;
}

void fail_query(const AccountQuery& query, const Services& services, py::handle request,
                const py::error_already_set& caught) {
  log_event(services.system_log, "error", py::str(query.fail_event), event_extra({{"status", py::str("fail")}}, request));
  raise_from_handler(services.trade_exception, percent(query.second_format, formatted_trace(caught)), caught);
}

}  // namespace broker
