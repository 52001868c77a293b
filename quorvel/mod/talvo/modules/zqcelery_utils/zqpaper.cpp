// quorvel.mod.talvo.modules.zqcelery_utils.zqpaper: a read-only snapshot of a
// live or paper run's account, rebuilt from the run's persisted state in an
// engine environment of its own.
//
// The engine keeps one current environment per process. The snapshot drops
// only the environment it built itself, and only while that one is still the
// current one: when it is destroyed, or when its rebuild fails part way. A
// snapshot read while a run is in progress (the live service builds one on
// every read of `persist`) therefore never takes the run's environment away.
#include <pybind11/pybind11.h>

#include "qv/class_builder.hpp"
#include "qv/function_wrapper.hpp"
#include "qv/module.hpp"
#include "qv/module_globals.hpp"
#include "qv/names.hpp"
#include "qv/python.hpp"

namespace py = pybind11;

namespace {

constexpr const char* kModule = "quorvel.mod.talvo.modules.zqcelery_utils.zqpaper";
constexpr const char* kDateFormat = "%Y-%m-%dT%H:%M:%S";

qv::ModuleGlobals globals;

py::object current_environment() {
  return globals.get<"Environment">().attr(qv::name<"get_instance">())();
}

// Drops `env` when it is still the process's current environment.
void drop_if_current(py::handle env) {
  if (env.is_none()) return;
  if (current_environment().is(env)) globals.get<"Environment">().attr(qv::name<"del_instance">())();
}

void init(py::object self, py::object stock_market, py::object frequency, py::object paper_id,
          py::object capital_base, py::object path) {
  qv::set<"stock_market">(self, stock_market);
  qv::set<"frequency">(self, frequency);
  qv::set<"paper_id">(self, paper_id);
  qv::set<"capital_base">(self, capital_base);
  qv::set<"cluster_conn">(self, globals.get<"DiskPersistProvider">()(path));
  qv::set<"_built_env">(self, py::none());
}

py::object restore_portfolio(py::object self, py::object env) {
  py::object base = qv::get<"base">(qv::get<"config">(env));
  py::object calendar_dt = globals.get<"datetime">().attr(qv::name<"now">())();
  py::object bar_dict = globals.get<"BarMap">()(qv::get<"data_proxy">(env), qv::get<"frequency">(base));
  qv::call_method<"update_dt">(bar_dict, calendar_dt);
  qv::call_method<"set_bar_dict">(env, bar_dict);
  qv::set<"calendar_dt">(env, calendar_dt);

  py::object broker = qv::get<"broker">(env);
  py::object portfolio = qv::call_method<"get_portfolio">(broker);
  py::object store = qv::get<"cluster_conn">(self);
  py::object state = qv::call_method<"load">(store, "portfolio");
  if (!state.is_none()) qv::call_method<"set_state">(portfolio, state);
  if (qv::has_attr(broker, "set_state_conf")) {
    qv::set<"portfolio">(env, portfolio);
    py::object broker_state = qv::call_method<"load">(store, "broker");
    if (!broker_state.is_none()) qv::call_method<"set_state_conf">(qv::get<"broker">(env), broker_state);
  }
  return portfolio;
}

// The rebuild behind `portfolio` (stored on the object by lazy_property). A
// failed rebuild drops the environment it made, when still current, and
// stores nothing, so the next read starts again.
py::object rebuild(py::object self) {
  py::object none = py::none();
  py::object service = globals.get<"SimulateService">()(none, none, none, none);
  py::object frequency = qv::get<"map_frequncy">(service)[qv::get<"frequency">(self)];
  py::dict base;
  base["frequency"] = frequency;
  py::dict partial;
  partial["base"] = base;
  py::object market = qv::call_method<"lower">(qv::get<"stock_market">(self));
  py::object config = qv::call_method<"gen_mod_config">(service, partial, market, qv::get<"capital_base">(self));
  py::object env = globals.get<"Environment">()(config);
  qv::set<"_built_env">(self, env);
  try {
    py::object handler = globals.get<"ModHandler">()();
    qv::call_method<"set_env">(handler, env);
    qv::call_method<"start_up">(handler);
    return restore_portfolio(self, env);
  } catch (py::error_already_set&) {
    // The failure travels on unchanged; the clean-up runs while it is held.
    py::error_scope held;
    try {
      drop_if_current(env);
      qv::set<"_built_env">(self, py::none());
    } catch (py::error_already_set& cleanup) {
      cleanup.discard_as_unraisable("dropping the environment of a failed snapshot rebuild");
    }
    throw;
  }
}

py::object positions(py::object self) {
  py::object now_text =
      globals.get<"datetime">().attr(qv::name<"now">())().attr(qv::name<"strftime">())(kDateFormat);
  py::object dict_type = qv::lookup("builtins", "dict");
  py::list rows;
  py::object merged = qv::get<"positions">(qv::get<"portfolio">(self));
  for (py::handle pair : qv::call_method<"items">(merged)) {
    py::object holding = pair[py::int_(1)];
    for (py::handle row : qv::call_method<"output_json">(holding)) {
      py::object copy = dict_type(row);
      copy["position_date"] = now_text;
      rows.append(copy);
    }
  }
  return rows;
}

void destroy(py::object self) {
  py::object built = qv::getattr_or(self, "_built_env", py::none());
  drop_if_current(built);
}

template <qv::Text field>
py::object portfolio_value(py::object self) {
  return qv::get<field>(qv::get<"portfolio">(self));
}

}  // namespace

QV_MODULE(zqpaper, m) {
  qv::import_from(m, "datetime", "datetime");
  qv::import_from(m, "tvquant.environment", "Environment");
  qv::import_from(m, "tvquant.mod", "ModHandler");
  qv::import_from(m, "tvquant.model.bar", "BarMap");
  qv::import_from(m, "tvquant.utils.persisit_helper", "DiskPersistProvider");
  qv::import_from(m, "quorvel.mod.talvo.simulate", "SimulateService");
  py::object lazy_property = qv::import_from(m, "quorvel.mod.talvo.utils.deco_utils", "lazy_property");
  globals.bind(m);

  py::object portfolio_getter =
      qv::make_function(py::cpp_function(&rebuild, py::arg("self")), {"portfolio", "ZqPaper.portfolio", kModule});
  qv::ClassBuilder(m, "ZqPaper", qv::lookup("builtins", "object"))
      .def("__init__", &init, py::arg("self"), py::arg("stock_market"), py::arg("frequency"), py::arg("paper_id"),
           py::arg("capital_base"), py::arg("path"))
      .attr("portfolio", lazy_property(portfolio_getter))
      .def_property("total_asset_value", &portfolio_value<"total_value">)
      .def_property("ending_cash", &portfolio_value<"available_cash">)
      .def_property("market_value", &portfolio_value<"market_value">)
      .def_property("profit_and_loss", &portfolio_value<"pnl">)
      .def_property("positions", &positions)
      .def("__del__", &destroy, py::arg("self"))
      .finish();
}
