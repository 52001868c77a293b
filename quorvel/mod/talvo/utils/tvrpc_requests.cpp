// One data-service operation: the authenticated POST, its read-time-out
// retries and the unpacking of its reply.
#include <pybind11/pybind11.h>

#include <string>
#include <vector>

#include "qv/arguments.hpp"
#include "qv/names.hpp"
#include "qv/python.hpp"
#include "tvrpc_parts.hpp"

namespace tvrpc {
namespace {

// The parameters of `_request` before its `**kwargs`; the `_headers` default
// is one empty dictionary made once and never changed.
const std::vector<qv::Parameter>& request_parameters() {
  static const std::vector<qv::Parameter>* parameters = new std::vector<qv::Parameter>{
      {"self"},
      {"_method", py::str("POST")},
      {"_path", py::str("")},
      {"_headers", py::dict()},
      {"_timeout", py::int_(10)},
      {"_timeout_retry", py::int_(1)},
  };
  return *parameters;
}

bool is_parameter(py::handle key) {
  for (const qv::Parameter& parameter : request_parameters())
    if (qv::equals(key, py::str(parameter.name))) return true;
  return false;
}

bool greater_than_zero(py::handle value) {
  const int result = PyObject_RichCompareBool(value.ptr(), py::int_(0).ptr(), Py_GT);
  if (result < 0) throw py::error_already_set();
  return result == 1;
}

}  // namespace

// `_request(self, _method="POST", _path="", _headers={}, _timeout=10,
// _timeout_retry=1, **kwargs)`.
py::object request(py::args args, py::kwargs kwargs) {
  py::dict named, body;
  for (auto [key, value] : kwargs) (is_parameter(key) ? named : body)[key] = value;
  std::vector<py::object> bound =
      qv::bind_arguments("APIClient._request", request_parameters(), args, py::reinterpret_borrow<py::kwargs>(named));
  py::object self = bound[0], method = bound[1], path = bound[2], extra_headers = bound[3], timeout = bound[4];
  py::object retries_left = bound[5];

  py::object url = qv::call_method<"_compose_url">(self, path);
  // Without a token nothing is sent.
  py::object token = qv::call_method<"_get_token">(self);
  py::dict headers;
  headers["serialize-type"] = "0";
  headers["x-consumer-sdk-version"] = globals.get<"__version__">();
  headers["Authorization"] = py::str("Bearer {}").format(token);
  qv::call_method<"update">(headers, extra_headers);
  py::object payload = globals.get<"pickle">().attr("dumps")(body);

  py::object send = globals.get<"requests">().attr("request");
  py::object verb = qv::call_method<"upper">(method);
  auto attempt = [&] {
    return send(verb, url, py::arg("headers") = headers, py::arg("data") = payload, py::arg("timeout") = timeout);
  };
  // Only a read time-out is tried again: the request may not have reached
  // the service. Anything else, a refused connection included, is final.
  while (greater_than_zero(retries_left)) {
    py::object response;
    try {
      response = attempt();
    } catch (py::error_already_set& error) {
      if (!error.matches(qv::lookup("requests.exceptions", "ReadTimeout"))) throw;
      retries_left = retries_left - py::int_(1);
      continue;
    }
    return qv::call_method<"_handle_response">(self, response);
  }
  return qv::call_method<"_handle_response">(self, attempt());
}

py::object handle_response(py::object self, py::object response) {
  py::object content = qv::get<"content">(response);
  if (!qv::equals(qv::get<"status_code">(response), py::int_(200))) {
    // A body in another encoding still reaches the caller, its bad bytes replaced.
    raise_api_error(qv::call_method<"decode">(content, qv::get<"encoding">(self), "replace"));
  }
  py::object payload = globals.get<"zlib">().attr("decompress")(load_reply_pickle(content));
  try {
    // Integer map keys are valid replies; the library refuses them by default.
    return globals.get<"msgpack">().attr("unpackb")(payload, py::arg("raw") = false,
                                                    py::arg("strict_map_key") = false);
  } catch (py::error_already_set& error) {
    if (!error.matches(PyExc_Exception)) throw;
  }
  return load_reply_pickle(payload);
}

}  // namespace tvrpc
