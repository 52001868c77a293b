// Contracts and dominant contracts of a futures variety, listed securities,
// dividend records, option codes and ticks.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cmath>
#include <numeric>

#include "study_api_parts.hpp"

namespace study_api {
namespace {

// The date goes through pd.Timestamp and then normalize, so any time of day is dropped and the
// result is that day at midnight.
py::object midnight(py::handle date) { return qv::call_method<"normalize">(timestamp(date)); }

// The translation hook `_` is read from the module's globals at each call, so a replaced hook
// takes effect on the next message.
py::object translated(py::handle text) { return globals.get<"_">()(text); }

// ---- futures varieties ----------------------------------------------------------

py::object get_future_code(std::vector<py::object>& a) {
  // a[0] is the variety and a[1] the optional date. study_date fills a left-out date with the
  // trading day before the run's date, or before now outside a run. midnight then drops the time
  // before the proxy is asked.
  py::object underlying = a[0];
  py::object date = midnight(study_date(a[1]));
  return qv::call_method<"get_future_contracts">(globals.get<"data_proxy">(), underlying, date);
}

py::object get_futures_info(std::vector<py::object>& a) {
  py::object symbol = a[0];
  py::object date = midnight(study_date(a[1]));
  // The proxy is asked with the symbol upper-cased, so 'if' and 'IF' look up the same variety.
  py::object res = qv::call_method<"get_futures_info">(globals.get<"data_proxy">(), symbol.attr("upper")(), date);
  // Any false answer, such as None or an empty container, counts as not found.
  if (qv::is_true(res)) return res;
  // The message is formatted with the symbol as the caller wrote it, not the upper-cased one, and
  // is translated before invalid raises it.
  py::object message = py::str("找不到 ‘%s’ 品种的信息").attr("__mod__")(symbol);
  invalid(translated(message));
}

// The sum of a volume column, in row order, NaN when a value is missing.
double volume_total(py::handle frame) {
  // Values are read as float64. One NaN makes the whole total NaN, which the ranking in
  // get_futures_dominate sorts last.
  std::vector<double> values = column_doubles(frame[py::str("volume")]);
  double total = 0;
  for (double value : values) total += value;
  return total;
}

py::object get_futures_dominate(std::vector<py::object>& a) {
  py::object symbol = a[0], seq = a[2];
  // seq is compared through Python's own `<`, so any object comparable with 0 works. A negative
  // seq raises the argument error before any data is fetched.
  const int negative = qv::checked_status(PyObject_RichCompareBool(seq.ptr(), py::int_(0).ptr(), Py_LT));
  if (negative) invalid(translated(py::str("seq {} 不合法").attr("format")(seq)));

  py::object proxy = globals.get<"data_proxy">();
  py::object date = study_date(a[1]);
  // ensure_execution_day gets the full timestamp with its time kept, and what it returns is the
  // date every later step uses.
  date = qv::call_method<"ensure_execution_day">(proxy, timestamp(date), -1);
  // Today at midnight: a date after it is answered without price data.
  py::object today = qv::call_method<"normalize">(now());

  // The candidates are this call's own list: the proxy's answer stays as it was.
  py::list candidates = qv::checked(PySequence_List(globals.get<"get_future_code">()(symbol, date).ptr()));

  // pick returns ranked[seq] when seq is below the list's length and None otherwise; with three
  // ranked codes, seq 2 gives the last and seq 3 gives None.
  auto pick = [&seq](const py::list& ranked) -> py::object {
    const int inside = qv::checked_status(PyObject_RichCompareBool(seq.ptr(), py::int_(py::len(ranked)).ptr(), Py_LT));
    if (!inside) return py::none();
    return ranked[seq];
  };

  const int future_date = qv::checked_status(PyObject_RichCompareBool(date.ptr(), today.ptr(), Py_GT));
  // For a date after today the list from get_future_code is used unranked, and an empty list gives
  // None whatever seq is.
  if (future_date) return candidates.empty() ? py::none() : pick(candidates);

  py::object price_future = globals.get<"get_price_future">();
  py::list ranked;
  py::list flag_fields;
  flag_fields.append("trade_date");
  flag_fields.append("main_contract");
  // One call for all candidates fetches the date's trade_date and main_contract, and the result is
  // indexed by code.
  py::object flagged = price_future(candidates, date, date, "1d", flag_fields);
  // Codes are visited in the result's order, and the loop stops at the first one whose first
  // main_contract value is above 0, so at most one code is flagged dominant.
  for (py::handle code : flagged) {
    py::object frame = flagged[code];
    if (py::len(frame) == 0) continue;
    py::object first = py::object(frame[py::str("main_contract")]).attr("iloc")[py::int_(0)];
    const int dominant = qv::checked_status(PyObject_RichCompareBool(first.ptr(), py::int_(0).ptr(), Py_GT));
    if (dominant) {
      ranked.append(code);
      // Removing the flagged code from candidates keeps it out of the volume ranking, where it
      // would otherwise appear a second time.
      candidates.attr("remove")(code);
      break;
    }
  }

  // Ranked by the volume of the five trading days before the date, so a past
  // date is judged by what was known then.
  py::object day_before = qv::call_method<"normalize">(date) - pandas().Timedelta(py::arg("days") = 1);
  // Up to five trading days ending the day before the date; an empty list means no trading day
  // precedes it.
  py::list window(globals.get<"get_trade_days">()(py::arg("end_date") = day_before, py::arg("count") = 5));
  std::vector<py::object> codes;
  std::vector<double> totals;
  // Without a window every remaining candidate totals 0, so the stable sort keeps them in
  // get_future_code's order.
  if (window.empty()) {
    for (py::handle code : candidates) {
      codes.push_back(py::reinterpret_borrow<py::object>(code));
      totals.push_back(0);
    }
  } else {
    py::list volume_fields;
    volume_fields.append("trade_date");
    volume_fields.append("volume");
    // A single fetch covers the window's first to last day. Only codes present in the result are
    // ranked, and a code with an empty frame counts as 0.
    py::object volumes = price_future(candidates, window[0], window[py::len(window) - 1], "1d", volume_fields);
    for (py::handle code : volumes) {
      py::object frame = volumes[code];
      codes.push_back(py::reinterpret_borrow<py::object>(code));
      totals.push_back(py::len(frame) == 0 ? 0.0 : volume_total(frame));
    }
  }
  std::vector<size_t> order(codes.size());
  std::iota(order.begin(), order.end(), 0);
  // The order is descending by total, with NaN totals after every number, and stable_sort keeps
  // equal totals in the result's order. Totals 5, NaN, 9 give the order 9, 5, NaN.
  std::stable_sort(order.begin(), order.end(), [&totals](size_t x, size_t y) {
    if (std::isnan(totals[y])) return !std::isnan(totals[x]);
    if (std::isnan(totals[x])) return false;
    return totals[x] > totals[y];
  });
  // The ranked list is the flagged dominant code, if any, followed by the volume order, so seq 0
  // names the dominant and seq 1 the next.
  for (size_t i : order) ranked.append(codes[i]);
  return pick(ranked);
}

// ---- securities, dividends, options, ticks ---------------------------------------

py::object get_all_securities(std::vector<py::object>& a) {
  py::object ty = a[0];
  py::object date = midnight(study_date(a[1]));
  py::object source = qv::get<"_data_source">(globals.get<"data_proxy">());
  py::object instruments = qv::call_method<"get_all_instruments">(source);
  // A false ty, such as None or an empty string, keeps instruments of every type.
  const bool by_type = qv::is_true(ty);
  py::list rows;
  for (py::handle instrument : instruments) {
    if (by_type && !qv::equals(qv::get<"type">(instrument), ty)) continue;
    rows.append(qv::call_method<"show_valid_fields">(instrument));
  }
  // No instrument of the type: an empty frame keyed by symbol.
  if (rows.empty()) return pandas().DataFrame(py::arg("index") = pandas().Index(py::list(), py::arg("name") = "symbol"));
  py::object frame = pandas().DataFrame(rows).attr("set_index")("symbol");
  // Only instruments with start_date <= date <= end_date are returned, so one not yet listed or
  // already ended on the date is dropped.
  py::object listed = py::object(frame[py::str("start_date")]).attr("__le__")(date);
  py::object not_ended = py::object(frame[py::str("end_date")]).attr("__ge__")(date);
  return frame[listed.attr("__and__")(not_ended)];
}

// The columns of a stored dividend record, in the order its values come; each record must supply
// these nine values for the frame built from them.
constexpr const char* kStoredNames[] = {"ex_date",          "amount",        "dividend_ratio",
                                        "split_ratio",      "allotment_price", "allotment_num",
                                        "consideration_cash", "consideration_num", "share_split_num"};

py::list stored_names() {
  py::list names;
  for (const char* name : kStoredNames) names.append(name);
  return names;
}

// The empty result still has symbol, the requested columns and an empty ex_date DatetimeIndex,
// with object dtype since no values fix the types.
py::object empty_dividends(py::handle fields) {
  py::list columns;
  columns.append("symbol");
  for (py::handle field : fields) columns.append(field);
  py::object index = pandas().DatetimeIndex(py::list(), py::arg("name") = "ex_date");
  return pandas().DataFrame(py::arg("columns") = columns, py::arg("index") = index, py::arg("dtype") = "object");
}

py::object get_dividend_information(std::vector<py::object>& a) {
  py::object symbol = a[0], start_date = a[1], end_date = a[2], fields = a[3];
  // A single code given as text becomes a one-item list, so the loop treats both forms alike.
  if (PyUnicode_Check(symbol.ptr())) {
    py::list wrapped;
    wrapped.append(symbol);
    symbol = wrapped;
  }
  if (fields.is_none()) {
    py::list defaults;
    for (const char* name : {"cash_dividends", "give_stock", "transfer_stock"}) defaults.append(name);
    fields = defaults;
  }
  // Both bounds reach the store as the integer nanoseconds of pd.Timestamp.
  py::object start = qv::get<"value">(timestamp(start_date));
  py::object end = qv::get<"value">(timestamp(end_date));
  py::object store = qv::get<"_dividends">(globals.get<"data_proxy">());

  py::list rows;
  py::list owners;
  bool any_code = false;
  // rows and owners grow together, so each record's code sits at the same position and becomes its
  // symbol value.
  for (py::handle code : symbol) {
    any_code = true;
    for (py::handle record : qv::call_method<"get_pre_with_symbol">(store, code, start, end)) {
      rows.append(py::tuple(py::reinterpret_borrow<py::object>(record)));
      owners.append(code);
    }
  }
  // Only an empty symbol iterable takes this path; codes with no records still build the frame
  // below, which then has no rows.
  if (!any_code) return empty_dividends(fields);

  py::object frame = pandas().DataFrame(rows, py::arg("columns") = stored_names());
  py::list wanted;
  wanted.append("symbol");
  for (py::handle field : fields) wanted.append(field);
  set_column(frame, py::str("symbol"), owners);
  set_column(frame, py::str("ex_date"), pandas().to_datetime(frame[py::str("ex_date")]));
  if (!rows.empty()) {
    // A ratio of 0 gives an infinite transfer, kept as the record's value.
    std::vector<double> ratio = column_doubles(frame[py::str("split_ratio")]);
    // Each stored ratio r becomes (1 - r) / r, so 0.5 gives 1.0 and 0.8 gives 0.25; after the
    // rename this is what the caller sees as transfer_stock.
    for (double& r : ratio) r = (1 - r) / r;
    set_column(frame, py::str("split_ratio"), to_array(ratio));
  }
  // The stored names are mapped to the names callers use in fields, which is why the default
  // fields are these three.
  py::dict renames;
  renames["amount"] = "cash_dividends";
  renames["dividend_ratio"] = "give_stock";
  renames["split_ratio"] = "transfer_stock";
  frame = frame.attr("rename")(py::arg("columns") = renames);
  // symbol comes first, then the fields in the caller's order; a field that is not a column after
  // the rename raises pandas' KeyError.
  py::object result = frame[wanted];
  // The index is replaced by the ex_date values, so ex_date stays a column only when fields asks
  // for it.
  py::object index = pandas().DatetimeIndex(frame[py::str("ex_date")], py::arg("name") = "ex_date");
  result = result.attr("set_axis")(index, py::arg("axis") = 0);
  return result;
}

py::object get_option_code(std::vector<py::object>& a) {
  py::object date = a[0];
  py::object reference;
  // A given date is used as passed, with no study_date and no midnight. Without one, the run's
  // trading_dt is used, or now outside a run.
  if (!date.is_none()) {
    reference = timestamp(date);
  } else {
    py::object env = run_environment();
    reference = env.is_none() ? now() : timestamp(qv::get<"trading_dt">(env));
  }
  py::object source = qv::get<"_data_source">(globals.get<"data_proxy">());
  py::list columns;
  columns.append("symbol");
  columns.append("month");
  py::object pre_trade_day = qv::call_method<"get_pre_trade_date">(source, reference);
  // Nothing traded before the first trading day.
  if (pre_trade_day.is_none()) return pandas().DataFrame(py::arg("columns") = columns);

  py::object table = qv::get<"instruments_df">(source);
  // Only rows of instruments_df whose type is "option" are considered, in that table's order.
  py::object options = table[py::object(table[py::str("type")]).attr("__eq__")(py::str("option"))];
  py::list codes = py::object(options[py::str("symbol")]).attr("tolist")();
  // The month is the first captured group of this pattern on the instrument's name; a name that
  // does not match gets None.
  py::object pattern = qv::lookup("re", "compile")(R"(^\d+[a-z,A-Z]+[\d]*[a-z,A-Z]([\d]+)[a-z,A-Z]\d+)");
  py::object match = pattern.attr("match");
  py::object day_value = qv::get<"value">(pre_trade_day);
  py::object by_code = qv::get<"instrument_dict">(source);
  py::object get_bar = qv::get<"get_bar">(source);
  py::list rows;
  for (py::handle code : codes) {
    py::object instrument = by_code[code];
    py::object bar = get_bar(instrument, pre_trade_day, "1d");
    // An option without a daily record did not trade.
    if (bar.is_none()) continue;
    py::object bar_day = qv::call_method<"get">(bar, "date");
    // The bar must carry exactly the nanosecond value of pre_trade_day, so a bar from any other
    // day does not count.
    if (!qv::equals(bar_day, day_value)) continue;
    py::object volume = qv::call_method<"get">(bar, "volume");
    // A volume of zero, None or NaN means the option did not trade that day.
    if (volume.is_none() || qv::is_nan(volume) || !qv::is_true(volume)) continue;
    py::object found = match(qv::get<"name">(instrument));
    py::object month = found.is_none() ? py::none() : py::object(found.attr("group")(1));
    rows.append(py::make_tuple(code, month));
  }
  return pandas().DataFrame(rows, py::arg("columns") = columns);
}

py::object get_tick(std::vector<py::object>& a) {
  py::object securities = a[0], start_date = a[1], end_date = a[2], fields = a[3];
  // The dates become pd.Timestamp only when both are true; otherwise both reach get_ticks as
  // given.
  if (qv::is_true(start_date) && qv::is_true(end_date)) {
    start_date = timestamp(start_date);
    end_date = timestamp(end_date);
  }
  if (PyUnicode_Check(securities.ptr())) {
    py::list wrapped;
    wrapped.append(securities);
    securities = wrapped;
  }
  // An empty securities list returns None rather than an empty frame.
  if (!qv::is_true(securities)) return py::none();
  py::object proxy = globals.get<"data_proxy">();
  py::dict frames;
  // Each code's ticks are indexed by trade_date; a code listed twice keeps only its last fetch,
  // since its dict key is replaced.
  for (py::handle code : securities)
    frames[code] = qv::call_method<"get_ticks">(proxy, code, start_date, end_date, fields).attr("set_index")("trade_date");
  py::list names;
  names.append("id_stock");
  names.append("trade_date");
  // Concatenating the dict gives a two-level index named id_stock and trade_date, and reset_index
  // turns both levels into columns.
  return pandas().concat(frames, py::arg("names") = names).attr("reset_index")();
}

}  // namespace

void add_reference_functions(py::module_& m) {
  // accepts, DateValidator and six are read once here, at definition time, unlike the names the
  // functions read from globals at each call.
  py::object accepts = globals.get<"accepts">();
  py::object date_validator = globals.get<"DateValidator">();
  py::object text = qv::get<"string_types">(globals.get<"six">());
  py::object list_type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyList_Type));
  py::object int_type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyLong_Type));

  // accepts gets one entry per parameter of the function it wraps, in order, and each date
  // position gets its own DateValidator instance.
  py::object check = accepts(text, date_validator());
  m.attr("get_future_code") = check(python_function(
      "get_future_code", {{"underlying_symbol"}, {"date", py::none()}},
      help_text({"获取某一期货品种在策略当前日期的可交易合约order_book_id列表。按照到期月份，下标从小到大排列，"
                 "返回列表中第一个合约对应的就是该品种的近月合约。",
                 "", ":param str underlying_symbol: 期货合约品种，例如沪深300股指期货为'IF'", ":param date 20160101",
                 ":return: list[`str`]", "", ":example:"}),
      &get_future_code));

  check = accepts(text, date_validator());
  m.attr("get_futures_info") = check(python_function("get_futures_info", {{"symbol"}, {"date", py::none()}},
                                                     help_text({"获取合约种类的信息"}), &get_futures_info));

  check = accepts(text, date_validator(), int_type);
  m.attr("get_futures_dominate") = check(python_function(
      "get_futures_dominate", {{"symbol"}, {"date", py::none()}, {"seq", py::int_(0)}},
      help_text({"获取期货主力合约、次主力合约等等", ":param symbol: 期货合约品种，例如沪深300股指期货为'IF'",
                 ":param date: ‘20200308’", ":param seq: 默认为0表示主力合约，为1表示次主力合约，依次按序列推，超出序列返回None",
                 ":return: str 期货代码"}),
      &get_futures_dominate));

  check = accepts(text, date_validator());
  m.attr("get_all_securities") = check(
      python_function("get_all_securities", {{"ty", py::none()}, {"date", py::none()}}, py::none(), &get_all_securities));

  // symbol may be text or a list, and fields must be a list.
  check = accepts(py::make_tuple(text, list_type), date_validator(), date_validator(), list_type);
  m.attr("get_dividend_information") = check(python_function(
      "get_dividend_information", {{"symbol"}, {"start_date"}, {"end_date"}, {"fields", py::none()}}, py::none(),
      &get_dividend_information));

  // get_option_code is bound without an accepts check, so its date reaches timestamp unchecked.
  m.attr("get_option_code") = python_function(
      "get_option_code", {{"date", py::none()}},
      help_text({"获取可交易的50ETF期权代码", ":param date: 日期，不传表示当天", ":return: pandas.DataFrame"}),
      &get_option_code);

  // The checks match get_dividend_information: text or a list, two dates, then a fields list.
  check = accepts(py::make_tuple(text, list_type), date_validator(), date_validator(), list_type);
  m.attr("get_tick") = check(python_function("get_tick", {{"securities"}, {"start_date"}, {"end_date"}, {"fields"}},
                                             py::none(), &get_tick));
}

}  // namespace study_api
