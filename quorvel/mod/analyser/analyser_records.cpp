// The result analyser's start-up and the records it keeps while a run goes on.
#include <cmath>
#include <vector>

#include "analyser_records.hpp"
#include "qv/atomic_file.hpp"
#include "qv/host_internals.hpp"
#include "qv/kept.hpp"
#include "qv/names.hpp"
#include "qv/python.hpp"

namespace analyser {

qv::ModuleGlobals globals;

namespace {

// Types looked up once and kept for the life of the process, in one store:
// the conversion rule runs for every recorded amount.
struct ConversionTypes {
  py::handle enum_base, small_floats, float64, round;
};

ConversionTypes conversion_types() {
  const py::object& kept = qv::kept_for_process([] {
    return py::make_tuple(qv::lookup("enum", "Enum"),
                          py::make_tuple(qv::lookup("numpy", "float32"), qv::lookup("numpy", "float16")),
                          qv::lookup("numpy", "float64"), qv::lookup("builtins", "round"));
  });
  PyObject* types = kept.ptr();
  return {PyTuple_GET_ITEM(types, 0), PyTuple_GET_ITEM(types, 1), PyTuple_GET_ITEM(types, 2),
          PyTuple_GET_ITEM(types, 3)};
}

// numpy rounds a float64 to `ndigits` places by scaling: rint(x * 10**n) / 10**n,
// each step one IEEE operation of doubles (rint halves to even). Done here for
// an exact float64 whose scaled value cannot overflow, the result a new float64;
// every other value is rounded by the host. Nothing (a null object) when not taken.
py::object round_float64(PyObject* value, PyObject* ndigits, const ConversionTypes& types) {
  PyTypeObject* float64 = reinterpret_cast<PyTypeObject*>(types.float64.ptr());
  if (Py_TYPE(value) != float64 || !PyLong_CheckExact(ndigits)) return py::object();
  int overflow = 0;
  const long digits = PyLong_AsLongAndOverflow(ndigits, &overflow);
  if (overflow != 0 || digits < 0 || digits > 8) return py::object();
  const double number = PyFloat_AS_DOUBLE(value);
  if (!(std::fabs(number) < 1e15)) return py::object();
  static constexpr double kPowers[] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8};
  const double scale = kPowers[digits];
  return qv::new_float(float64, std::nearbyint(number * scale) / scale);
}

py::object convert(py::handle value, int ndigits = 4) { return safe_convert(py::reinterpret_borrow<py::object>(value), py::int_(ndigits)); }

py::object env_of(py::handle self) { return qv::get<"_env">(self); }

}  // namespace

void init(py::object self) {
  qv::set<"_env">(self, py::none());
  qv::set<"_mod_config">(self, py::none());
  qv::set<"_enabled">(self, false);
  qv::set<"_orders">(self, py::list());
  qv::set<"_trades">(self, py::list());
  qv::set<"_total_portfolios">(self, py::list());
  py::object default_dict = qv::lookup("collections", "defaultdict");
  py::object list_type = qv::lookup("builtins", "list");
  qv::set<"_sub_accounts">(self, default_dict(list_type));
  qv::set<"_positions">(self, default_dict(list_type));
}

void start_up(py::object self, py::object env, py::object mod_config) {
  qv::set<"_env">(self, env);
  qv::set<"_mod_config">(self, mod_config);
  py::object enabled;
  for (const char* key : {"record", "plot", "output_file", "plot_save_file", "report_save_path"}) {
    enabled = mod_config.attr(key);
    if (qv::is_true(enabled)) break;  // the later keys are not read
  }
  qv::set<"_enabled">(self, enabled);
  if (!qv::is_true(enabled)) return;
  py::object events = globals.get<"EVENT">();
  auto listen = [&](const char* event_type, const char* handler) {
    qv::get<"event_bus">(env).attr("add_listener")(events.attr(event_type), self.attr(handler));
  };
  listen("POST_USER_INIT", "_process_init");
  listen("POST_SETTLEMENT", "_collect_daily");
  listen("TRADE", "_collect_trade");
  listen("ORDER_CREATION_PASS", "_collect_order");
}

void process_init(py::object self, py::object event) {
  // A result file that cannot be replaced (a device, a FIFO, a folder) is refused before the first day is
  // run rather than after the last; the path is read here, when the run is about to start.
  py::object mod_config = qv::get<"_mod_config">(self);
  if (!mod_config.is_none()) {
    py::object output_file = mod_config.attr("output_file");
    if (qv::is_true(output_file)) qv::replacement_target(qv::fs_encoded(output_file));
  }
  py::object env = env_of(self);
  py::object start = qv::get<"start_date">(qv::get<"base">(qv::get<"config">(env)));
  py::object previous = qv::get<"data_proxy">(env).attr("get_previous_trading_date")(start);
  self.attr("_collect_daily")(event, previous);
}

void collect_daily(py::object self, py::object event, py::object date) {
  py::object env = env_of(self);
  if (!qv::is_true(date)) date = qv::get<"calendar_dt">(env).attr("date")();
  py::object portfolio = qv::get<"portfolio">(env);
  qv::call_method<"append">(qv::get<"_total_portfolios">(self), portfolio_record(self, date, portfolio));
  py::object accounts_by_type = qv::get<"_sub_accounts">(self);
  py::object positions_by_type = qv::get<"_positions">(self);
  for (py::handle item : qv::get<"accounts">(portfolio).attr("items")()) {
    std::vector<py::object> pair = qv::unpack(item, 2);
    py::object type_name = pair[0], account = pair[1];
    qv::call_method<"append">(accounts_by_type[type_name], account_record(self, date, account));
    py::object rows = positions_by_type[type_name];
    for (py::handle holding : qv::get<"positions">(account).attr("items")()) {
      std::vector<py::object> entry = qv::unpack(holding, 2);
      qv::call_method<"extend">(rows, position_records(self, date, entry[0], entry[1]));
    }
  }
}

void collect_trade(py::object self, py::object event) {
  qv::call_method<"append">(qv::get<"_trades">(self), trade_record(self, qv::get<"trade">(event)));
}

void collect_order(py::object self, py::object event) {
  qv::call_method<"append">(qv::get<"_orders">(self), qv::get<"order">(event));
}

py::object symbol(py::object self, py::object order_book_id) {
  py::object instrument = qv::get<"data_proxy">(env_of(self)).attr("instruments")(order_book_id);
  return qv::get<"symbol">(instrument);
}

py::object safe_convert(py::object value, py::object ndigits) {
  const ConversionTypes types = conversion_types();
  if (py::isinstance(value, types.enum_base)) return qv::get<"name">(value);
  bool plain_float = PyFloat_Check(value.ptr());  // numpy float64 is a float too
  if (!plain_float && !py::isinstance(value, types.small_floats)) return value;
  double number = plain_float ? PyFloat_AS_DOUBLE(value.ptr()) : py::cast<double>(value);
  if (std::isnan(number) || std::isinf(number)) return value;
  if (py::object rounded = round_float64(value.ptr(), ndigits.ptr(), types)) return rounded;
  return types.round(value, ndigits);  // the host's rounding, half to even, in the value's own type
}

py::object portfolio_record(py::object self, py::object date, py::object portfolio) {
  py::dict record;
  record["date"] = date;
  record["cash"] = convert(qv::get<"cash">(portfolio));
  record["total_value"] = convert(qv::get<"total_value">(portfolio));
  record["market_value"] = convert(qv::get<"market_value">(portfolio));
  record["unit_net_value"] = convert(qv::get<"unit_net_value">(portfolio), 6);
  record["units"] = qv::get<"units">(portfolio);
  record["static_unit_net_value"] = convert(qv::get<"static_unit_net_value">(portfolio));
  return record;
}

py::object account_record(py::object self, py::object date, py::object account) {
  py::dict record;
  record["date"] = date;
  record["cash"] = convert(qv::get<"cash">(account));
  record["transaction_cost"] = convert(qv::get<"transaction_cost">(account));
  record["market_value"] = convert(qv::get<"market_value">(account));
  record["total_value"] = convert(qv::get<"total_value">(account));
  py::object extra = qv::get<"ACCOUNT_FIELDS_MAP">(self).attr("get")(qv::get<"type">(account), py::list());
  for (py::handle field : extra) record[field] = convert(py::getattr(account, field));
  return record;
}

py::object position_records(py::object self, py::object date, py::object order_book_id, py::object position) {
  py::dict tail;
  tail["order_book_id"] = order_book_id;
  tail["symbol"] = self.attr("_symbol")(order_book_id);
  tail["date"] = date;
  py::object rows = qv::call_method<"output_json">(position);
  py::list result;
  auto add = [&](py::handle row) {
    // A new dictionary each: the holding's own row is left as it was. A row
    // that is not a mapping fails here.
    py::dict merged = qv::checked(PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyDict_Type), row.ptr()));
    merged.attr("update")(tail);
    result.append(merged);
  };
  if (PyList_Check(rows.ptr())) {
    for (py::handle row : rows) add(row);
  } else {
    add(rows);
  }
  return result;
}

py::object trade_record(py::object self, py::object trade) {
  py::str time_format("%Y-%m-%d %H:%M:%S");
  py::object order_book_id = qv::get<"order_book_id">(trade);
  py::dict record;
  record["datetime"] = qv::get<"datetime">(trade).attr("strftime")(time_format);
  record["trading_datetime"] = qv::get<"trading_datetime">(trade).attr("strftime")(time_format);
  record["order_book_id"] = order_book_id;
  record["symbol"] = self.attr("_symbol")(order_book_id);
  record["side"] = convert(qv::get<"side">(trade));
  record["position_effect"] = convert(qv::get<"position_effect">(trade));
  record["exec_id"] = qv::get<"exec_id">(trade);
  record["tax"] = qv::get<"tax">(trade);
  record["commission"] = qv::get<"commission">(trade);
  record["last_quantity"] = qv::get<"last_quantity">(trade);
  record["last_price"] = convert(qv::get<"last_price">(trade));
  record["order_id"] = qv::get<"order_id">(trade);
  record["transaction_cost"] = qv::get<"transaction_cost">(trade);
  return record;
}

}  // namespace analyser
