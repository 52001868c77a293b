// quorvel.mod.tradeapi.sdk.equity_gw_client: the stock-side client of the
// gateway SDK. It opens its session on the local machine's gateway and
// identifies the current user; there is no broker site, authorisation code,
// password or account login on this side.
#include <pybind11/pybind11.h>

#include "qv/class_builder.hpp"
#include "qv/module.hpp"
#include "qv/module_globals.hpp"
#include "qv/names.hpp"
#include "qv/python.hpp"

namespace {

namespace py = pybind11;

qv::ModuleGlobals globals;

const char* const kHost = "127.0.0.1";
constexpr int kPort = 9999;
const char* const kProgramWord = "quorvel";

void init(py::object self, py::object account_id) {
  qv::set<"account_id">(self, account_id);
  globals.get<"_GatewayClient">().attr("__init__")(self, py::none(), py::none(), py::none(), py::none());
}

// A repeated `ip` or `port` among the keywords is refused by the session's
// own argument binding, before anything is opened.
py::object make_session(py::object /*self*/, py::kwargs kwargs) {
  py::object session = globals.get<"GatewaySession">()(kHost, kPort, **kwargs);
  try {
    qv::call_method<"protocol_comfirm">(session);
    qv::call_method<"protocol_auth">(session);
    qv::call_method<"client_auth">(session);
    session.attr("client_login")(globals.get<"get_user_id">()(), kProgramWord);
  } catch (py::error_already_set&) {
    // A half-built session is not left open; the step's own error is reported.
    try {
      qv::call_method<"close">(session);
    } catch (py::error_already_set&) {
    }
    throw;
  }
  return session;
}

}  // namespace

QV_MODULE(equity_gw_client, m) {
  qv::import_from(m, "quorvel.mod.talvo.utils.paths", "get_user_id");
  py::object base = qv::import_from(m, "quorvel.mod.tradeapi.sdk.client", "GatewayClient", "_GatewayClient");
  qv::import_from(m, "quorvel.mod.tradeapi.sdk.client", "GatewaySession");
  globals.bind(m);

  qv::ClassBuilder(m, "GatewayClient", base)
      .def("__init__", &init, py::arg("self"), py::arg("account_id"))
      .def("_make_session", &make_session, py::arg("self"))
      .finish();
}
