// quorvel.mod.stock.data.live_quote_proxy: extends one instrument's stored
// bars with today's live bars, chosen by the instrument's kind and the bar
// frequency, each live row completed like a stored bar. Whatever fails is
// logged and answered with the stored bars.
#include <pybind11/pybind11.h>

#include "live_quote_proxy_parts.hpp"
#include "qv/arguments.hpp"
#include "qv/module.hpp"
#include "qv/python.hpp"

namespace py = pybind11;

namespace live_quote_proxy {
qv::ModuleGlobals globals;
}

QV_MODULE(live_quote_proxy, m) {
  using namespace live_quote_proxy;
  m.attr("pd") = py::module_::import("pandas");
  m.attr("np") = py::module_::import("numpy");
  qv::import_from(m, "functools", "partial");
  qv::import_from(m, "cachetools", "TTLCache");
  qv::import_from(m, "tvquant.utils.logger", "system_log");
  for (const char* name : {"INST_TYPE_IN_FUTURE_ACCOUNT", "INST_TYPE_IN_EQUITY_ACCOUNT", "INST_TYPE_IN_OPTION_ACCOUNT"})
    qv::import_from(m, "quorvel.mod.stock.model", name);
  for (const char* name : {"LiveQuotes", "StockBaseDataRequest", "FutureBaseDataRequest", "OptionBaseDataRequest"})
    qv::import_from(m, "quorvel.mod.stock.data.live_quotes", name);
  qv::import_from(m, "quorvel.mod.talvo.data.extra_h5_store", "ExtraH5Store");
  globals.bind(m);

  m.attr("real_factor_cache") = qv::lookup("cachetools", "TTLCache")(py::arg("maxsize") = 10240, py::arg("ttl") = 72000);
  add_getters(m);
  qv::def_function(m, "_data_fix", &data_fix,
                   {{"symbol_dict"}, {"last_data"}, {"last_symbol_dict"}, {"rm_mins", py::list()}});
  qv::def_function(m, "_data_future_fix", &data_future_fix, {{"symbol_dict"}, {"last_data"}});
  qv::def_function(m, "_data_option_fix", &data_option_fix, {{"symbol_dict"}, {"last_data"}, {"last_symbol_dict"}});
  share_row_completions(m);
  qv::def_function(m, "_real_factor", &real_factor, {{"symbol"}});
  qv::def_function(m, "_real_pre_field", &real_pre_field, {{"symbol"}});
}
