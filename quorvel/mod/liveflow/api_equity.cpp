// quorvel.mod.liveflow.api_equity: the strategy API of a live run that takes
// the broker's cash and positions into the engine's stock account.
#include <pybind11/pybind11.h>

#include "qv/arguments.hpp"
#include "qv/function_wrapper.hpp"
#include "qv/module.hpp"
#include "qv/module_globals.hpp"
#include "qv/names.hpp"
#include "qv/ordinary_error.hpp"
#include "qv/python.hpp"

namespace py = pybind11;

namespace {

constexpr const char* kModule = "quorvel.mod.liveflow.api_equity";
constexpr const char* kSyncDoc = "\n    作用：同步真实账号资金、持仓信息\n    ";
constexpr const char* kNoTradeApi = "暂未绑定trade_api接口, 同步不生效.";
constexpr const char* kNotSignalMode = "非signal_mode时, 同步不生效.";
constexpr const char* kSyncFailed = "同步资金和持仓失败,请检查绑定trade_api是否正常.";
constexpr const char* kSyncFailedReason = "同步资金和持仓失败,失败原因: {}";

// Bound to this module at import; each `get` reads the module's current value of the name.
qv::ModuleGlobals globals;

// Lists the function's `__name__` in `__all__`, then returns it wrapped by `decorate_api_exc`; the
// wrapper, not `func`, is what gets exported.
py::object export_as_api(py::object func) {
  qv::call_method<"append">(globals.get<"__all__">(), qv::get<"__name__">(func));
  return globals.get<"decorate_api_exc">()(func);
}

// Read afresh at every use, so both checks and the copy see the environment's current proxy.
py::object proxy_of(py::handle env) { return env.attr("_broker_proxy"); }

void warn(py::object logger, py::object text) { logger.attr(qv::name<"warn">())(text); }

// Refused without a bound interface or outside signal mode; any ordinary
// error of the copy is reported and answered false (interrupts pass).
bool sync_trade_api() {
  py::object env = globals.get<"Environment">().attr(qv::name<"get_instance">())();
  if (proxy_of(env).attr("trade_api").is_none()) {
    warn(globals.get<"user_system_log">(), py::str(kNoTradeApi));
    return false;
  }
  if (!qv::is_true(proxy_of(env).attr("signal_mode"))) {
    warn(globals.get<"user_system_log">(), py::str(kNotSignalMode));
    return false;
  }
  // Only here does the portfolio change: the synced one replaces `env.portfolio` just when the
  // copy returns.
  try {
    py::object synced = qv::call_method<"sync_to_portfolio">(proxy_of(env), env.attr("portfolio"));
    env.attr("portfolio") = synced;
    return true;
  } catch (py::error_already_set& error) {
    // Interrupts and other non-ordinary errors propagate; only ordinary ones become a false
    // answer.
    if (!qv::is_ordinary(error)) throw;
    // The user log gets the general text; the system log also gets the error's own message.
    py::object reason = py::str(error.value());
    warn(globals.get<"user_system_log">(), py::str(kSyncFailed));
    warn(globals.get<"system_log">(), py::str(kSyncFailedReason).format(reason));
    return false;
  }
}

}  // namespace

QV_MODULE(api_equity, m) {
  qv::import_from(m, "tvquant.environment", "Environment");
  qv::import_from(m, "tvquant.api.api_base", "decorate_api_exc");
  qv::import_from(m, "tvquant.utils.logger", "user_system_log");
  qv::import_from(m, "tvquant.utils.logger", "system_log");
  // Starts empty; `export_as_api` fills it, so after import it lists only `sync_trade_api`.
  m.attr("__all__") = py::list();
  globals.bind(m);
  qv::def_function(m, "export_as_api", &export_as_api, {{"func"}});
  // Gives the C++ function a Python name, module and `kSyncDoc` as its docstring before it is
  // exported.
  py::object sync = qv::make_function(py::cpp_function(&sync_trade_api),
                                      {"sync_trade_api", "", kModule, py::str(kSyncDoc)});
  m.attr("sync_trade_api") = export_as_api(sync);
}
