// quorvel.mod.talvo.utils.tvrpc: the client of the remote data service.
//
// `APIClient` keeps the refresh token saved by `login`, trades it for a bearer
// token cached for two hours, and turns every name of its operation table into
// an authenticated POST whose reply it unpacks. `tv_api` is the process's one
// client, built at import; building it reads the auth file and sends nothing.
#include <pybind11/pybind11.h>

#include "qv/closing_file.hpp"
#include "qv/class_builder.hpp"
#include "qv/function_wrapper.hpp"
#include "qv/module.hpp"
#include "qv/names.hpp"
#include "qv/python.hpp"
#include "tvrpc_parts.hpp"

namespace tvrpc {

qv::ModuleGlobals globals;

void raise_api_error(py::handle error) { qv::raise_instance(globals.get<"APIException">()(error)); }

namespace {

// The default of `max_reply_size`: 512 MiB.
constexpr long long kMaxReplySize = 512LL * 1024 * 1024;

// Used when QUORVEL_URL is not set.
const char* const kDefaultBaseUrl = "https://api.quorvel.com/sdk/";

// Operation name and its time-out in seconds, or 0 for the default of `_request`.
struct Operation {
  const char* name;
  int timeout;
};
constexpr Operation kOperations[] = {
    {"api_usage", 0},   {"instruments", 0}, {"trading_dates", 0}, {"extra_h5_store", 0},
    {"vaultra_request", 0}, {"data_array", 0},  {"all_api", 30},      {"run_api", 30},
    {"trade_api", 30},  {"upload_file", 30}, {"download_file", 30}, {"get_fundamentals", 60},
};

py::dict operation_table() {
  py::dict table;
  for (const Operation& operation : kOperations) {
    py::dict row;
    row["_method"] = "POST";
    row["_path"] = std::string("api/sdk_") + operation.name;
    if (operation.timeout != 0) row["_timeout"] = operation.timeout;
    table[operation.name] = row;
  }
  return table;
}

py::object os_path(const char* name) { return qv::lookup("os.path", name); }

// `__init__(self, encoding="utf-8", base_url=None)`.
void init(py::object self, py::object encoding, py::object base_url) {
  qv::set<"encoding">(self, encoding);
  qv::set<"base_url">(self, qv::is_true(base_url) ? base_url : qv::get<"base_url">(py::type::of(self)));
  py::object root = qv::get<"ROOT_PATH">(globals.get<"setting">());
  py::object token_file = os_path("join")(root, "auth");
  qv::set<"_token_file">(self, token_file);
  py::object token = py::none();
  if (qv::is_true(os_path("exists")(token_file))) {
    token = qv::closing_file(qv::lookup("builtins", "open")(token_file, "r"),
                             [](py::handle file) { return qv::call_method<"read">(file); });
  }
  qv::set<"_refresh_token">(self, token);
  qv::set<"_notice_file">(self, os_path("join")(root, "notice"));
}

py::object compose_url(py::object self, py::object path) {
  return qv::checked(PyNumber_Add(qv::get<"base_url">(self).ptr(), path.ptr()));
}

// `__getattr__(self, func)`: an operation of the table as a callable. Names
// that begin and end with "__" are protocol probes (copy, pickle, hasattr of
// a special method) and get the host's AttributeError so those work.
py::object operation(py::object self, py::object func) {
  if (PyUnicode_Check(func.ptr())) {
    const std::string name = func.cast<std::string>();
    if (name.size() >= 4 && name.starts_with("__") && name.ends_with("__"))
      qv::raise(PyExc_AttributeError,
                std::string("'") + Py_TYPE(self.ptr())->tp_name + "' object has no attribute '" + name + "'");
  }
  py::object table = qv::get<"request_methods">(py::type::of(self));
  if (qv::checked_status(PySequence_Contains(table.ptr(), func.ptr())) == 0)
    raise_api_error(qv::checked(PyUnicode_Format(py::str("该方法(%s)暂不支持.").ptr(), py::make_tuple(func).ptr())));
  py::dict row = py::dict(table[func]);
  return qv::lookup("functools", "partial")(qv::get<"_request">(self), **row);
}

}  // namespace
}  // namespace tvrpc

QV_MODULE(tvrpc, m) {
  using namespace tvrpc;
  py::module_ os = py::module_::import("os");
  m.attr("os") = os;
  m.attr("setting") = py::module_::import("quorvel.mod.talvo.setting");
  qv::import_from(m, "quorvel.utils.exception", "APIException");
  qv::import_from(m, "quorvel", "__version__");
  m.attr("requests") = py::module_::import("requests");
  m.attr("msgpack") = py::module_::import("msgpack");
  m.attr("pickle") = py::module_::import("pickle");
  m.attr("zlib") = py::module_::import("zlib");
  qv::import_from(m, "cachetools.func", "ttl_cache");
  globals.bind(m);

  py::object object_type = py::module_::import("builtins").attr("object");
  py::object base_url = qv::call_method<"get">(os.attr("environ"), "QUORVEL_URL", kDefaultBaseUrl);

  py::object api_client =
      qv::ClassBuilder(m, "APIClient", object_type)
          .attr("base_url", base_url)
          .attr("request_methods", operation_table())
          // The most bytes a reply may inflate to; a caller may lower it.
          .attr("max_reply_size", py::int_(kMaxReplySize))
          .def("__init__", &init, py::arg("self"), py::arg("encoding") = "utf-8", py::arg("base_url") = py::none())
          .def("login", &login, py::arg("self"), py::arg("username"), py::arg("password"))
          .def("logout", &logout, py::arg("self"))
          .attr("_get_token", cached_get_token())
          .def("_compose_url", &compose_url, py::arg("self"), py::arg("path"))
          .def("_handle_response", &handle_response, py::arg("self"), py::arg("response"))
          .attr("_request", qv::make_function(py::cpp_function(&request), {"_request", "APIClient._request", kModule}))
          .def("__getattr__", &operation, py::arg("self"), py::arg("func"))
          .finish();

  m.attr("tv_api") = api_client();
}
