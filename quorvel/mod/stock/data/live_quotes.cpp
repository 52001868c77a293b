// quorvel.mod.stock.data.live_quotes: today's bars of one stock, futures
// contract or option from the live quote services, reached through the
// data-service client's `vaultra_request`.
#include <pybind11/pybind11.h>

#include <initializer_list>
#include <utility>

#include "live_quotes_parts.hpp"
#include "qv/arguments.hpp"
#include "qv/module.hpp"
#include "qv/python.hpp"

namespace py = pybind11;

namespace live_quotes {

// The module's namespace; the helpers read pd, time, sys and system_log through it at each call,
// so a caller may replace them on the module.
qv::ModuleGlobals globals;

namespace {

py::list text_list(std::initializer_list<const char*> texts) {
  py::list list;
  for (const char* text : texts) list.append(py::str(text));
  return list;
}

// Each *_REMOTE list pairs with its *_ID list by position, and a field name is found at the first
// index of its id: stock id "11" sits at index 5, giving "close". FIXED_YEAR and FIXED_YEAR_OLD
// equal the base years the minute time code and the decimal quote time use.
void add_tables(py::module_& m) {
  m.attr("FIXED_YEAR") = 1900;
  m.attr("FIXED_YEAR_OLD") = 1990;
  m.attr("STOCK_FIELDS_REMOTE") =
      text_list({"ticker", "trade_date", "open", "high", "low", "close", "volume", "turnover"});
  m.attr("STOCK_FIELDS_REMOTE_ID") = text_list({"5", "1", "7", "8", "9", "11", "13", "19"});
  m.attr("FUTURE_FIELDS_REMOTE") = text_list({"trade_date", "open", "high", "low", "close", "volume", "turnover",
                                              "out_size", "in_size", "deal_cnt", "open_interest"});
  m.attr("FUTURE_FIELDS_ID") = text_list({"1", "7", "8", "9", "11", "13", "19", "14", "15", "18", "65"});
  m.attr("FUTURE_DAILY_REMOTE") = text_list(
      {"trade_date", "open", "high", "low", "close", "volume", "turnover", "open_interest", "settle", "avg_price"});
  m.attr("FUTURE_DAILY_REMOTE_ID") = text_list({"1", "7", "8", "9", "11", "13", "19", "65", "72", "54"});
  m.attr("OPTION_FIELDS_REMOTE") =
      text_list({"trade_date", "open", "high", "low", "close", "volume", "volume_num", "turnover", "settle"});
  m.attr("OPTION_FIELDS_REMOTE_ID") = text_list({"1", "7", "8", "9", "11", "13", "18", "19", "72"});
}

}  // namespace
}  // namespace live_quotes

QV_MODULE(live_quotes, m) {
  using namespace live_quotes;
  m.attr("pd") = py::module_::import("pandas");
  m.attr("ET") = py::module_::import("xml.etree.ElementTree");
  m.attr("sys") = py::module_::import("sys");
  m.attr("time") = py::module_::import("time");
  m.attr("json") = py::module_::import("json");
  qv::import_from(m, "quorvel.mod.talvo.utils.tvrpc", "tv_api");
  qv::import_from(m, "tvquant.utils.logger", "system_log");
  m.attr("setting") = py::module_::import("quorvel.mod.talvo.setting");
  // Bound only after the imports above are module attributes.
  globals.bind(m);
  keep_own_imports();

  add_tables(m);
  // With binary left at 0, a text is encoded to a minute time code and any other value is read as
  // a decimal quote time.
  qv::def_function(m, "_convert_dt", &convert_dt, {{"date_obj"}, {"binary", py::int_(0)}});
  // The object add_base_request returns is handed to add_requests, so the base request must be
  // added before the requests.
  py::object base_request = add_base_request(m);
  qv::def_function(m, "trans_talvo_code", &trans_talvo_code, {{"instrument"}, {"with_market", py::bool_(false)}});
  add_requests(m, base_request);
  add_driver(m);
}
