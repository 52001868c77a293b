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

// The path of the operation whose reply `_handle_response` reads on this
// thread, set by `_request` around that call so a refusal can name it.
thread_local PyObject* operation_path = nullptr;

class ReadingReplyOf {
 public:
  explicit ReadingReplyOf(py::handle path) : outer_(operation_path) { operation_path = path.ptr(); }
  ~ReadingReplyOf() { operation_path = outer_; }
  ReadingReplyOf(const ReadingReplyOf&) = delete;
  ReadingReplyOf& operator=(const ReadingReplyOf&) = delete;

 private:
  PyObject* outer_;
};

// What a refused reply answered: the operation of the table whose path
// `_request` was sending to, else that path, else the reply's URL.
py::object answered(py::handle self, py::handle response) {
  if (!operation_path) return py::str(qv::getattr_or(response, "url", py::str("an unknown request")));
  py::handle path = operation_path;
  py::object table = qv::get<"request_methods">(py::type::of(self));
  if (PyDict_Check(table.ptr())) {
    for (auto [name, row] : py::reinterpret_borrow<py::dict>(table)) {
      if (!PyDict_Check(row.ptr())) continue;
      PyObject* row_path = PyDict_GetItemWithError(row.ptr(), qv::name<"_path">().ptr());
      if (!row_path && PyErr_Occurred()) throw py::error_already_set();
      if (row_path && qv::equals(row_path, path)) return py::repr(name);
    }
  }
  return py::repr(path);
}

// The client's `max_reply_size`: a count of bytes, at least 0 (a bound past
// what an index holds is no bound).
Py_ssize_t reply_size_limit(py::handle self) {
  py::object limit = qv::get<"max_reply_size">(self);
  const Py_ssize_t bytes = PyNumber_AsSsize_t(limit.ptr(), nullptr);
  if (bytes == -1 && PyErr_Occurred()) throw py::error_already_set();
  if (bytes < 0) qv::raise(PyExc_ValueError, "max_reply_size must not be negative");
  return bytes;
}

// zlib's decompression of a reply, stopped at the client's limit: a few
// compressed bytes can stand for gigabytes, so the stream is inflated with a
// bound of one byte past the limit and a reply that reaches it is refused
// with nothing more inflated. An incomplete stream fails as the one-shot
// decompression fails on it.
py::object inflate_reply(py::handle self, py::handle response, py::handle compressed) {
  const Py_ssize_t limit = reply_size_limit(self);
  py::object zlib = globals.get<"zlib">();
  py::object stream = qv::call_method<"decompressobj">(zlib);
  const Py_ssize_t bound = limit == PY_SSIZE_T_MAX ? limit : limit + 1;
  py::object payload = qv::call_method<"decompress">(stream, compressed, py::int_(bound));
  if (static_cast<Py_ssize_t>(py::len(payload)) > limit) {
    py::object text = py::str("the reply of {} inflates to more than {} bytes, the most this client accepts "
                              "(max_reply_size)").format(answered(self, response), limit);
    raise_api_error(text);
  }
  if (!qv::is_true(qv::get<"eof">(stream)))
    qv::raise(qv::get<"error">(zlib), "Error -5 while decompressing data: incomplete or truncated stream");
  return payload;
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
    ReadingReplyOf reading(path);
    return qv::call_method<"_handle_response">(self, response);
  }
  py::object response = attempt();
  ReadingReplyOf reading(path);
  return qv::call_method<"_handle_response">(self, response);
}

py::object handle_response(py::object self, py::object response) {
  py::object content = qv::get<"content">(response);
  if (!qv::equals(qv::get<"status_code">(response), py::int_(200))) {
    // A body in another encoding still reaches the caller, its bad bytes replaced.
    raise_api_error(qv::call_method<"decode">(content, qv::get<"encoding">(self), "replace"));
  }
  py::object payload = inflate_reply(self, response, load_reply_pickle(content));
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
