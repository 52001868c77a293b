// One data-service operation: the authenticated POST, its read-time-out
// retries and the unpacking of its reply.
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "qv/arguments_rest.hpp"
#include "qv/names.hpp"
#include "qv/ordinary_error.hpp"
#include "qv/python.hpp"
#include "qv/host_internals.hpp"
#include "tvrpc_parts.hpp"

namespace tvrpc {
namespace {

// The parameters of `_request` before its `**kwargs`, made at each call (a
// request costs far more); the `_headers` default is only read, never changed.
std::vector<qv::Parameter> request_parameters() {
  return {
      {"self"},
      {"_method", py::str("POST")},
      {"_path", py::str("")},
      {"_headers", py::dict()},
      {"_timeout", py::int_(10)},
      {"_timeout_retry", py::int_(1)},
  };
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
      if (!row_path && PyErr_Occurred()) throw py::error_already_set();  // by hand: null alone is a missing key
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
  if (bytes == -1 && PyErr_Occurred()) throw py::error_already_set();  // by hand: -1 is also a size asked for
  if (bytes < 0) qv::raise(PyExc_ValueError, "max_reply_size must not be negative");
  return bytes;
}

// Inflating a reply: zlib is asked for at most kInflateStep bytes a call and
// handed at most kFeedStep compressed bytes a call (what a call leaves unread
// comes back as a copy, so the input step bounds that copy too).
constexpr Py_ssize_t kInflateStep = Py_ssize_t{1} << 20;
constexpr Py_ssize_t kFeedStep = Py_ssize_t{256} << 10;

// The inflated reply, one bytes object grown in place to at most `limit`
// bytes: a large block is moved by remapping its pages, not by copying them,
// so the reply is held once.
class InflatedReply {
 public:
  explicit InflatedReply(Py_ssize_t most) : most_(most) {}
  ~InflatedReply() { Py_XDECREF(bytes_); }
  InflatedReply(const InflatedReply&) = delete;
  InflatedReply& operator=(const InflatedReply&) = delete;

  void append(py::handle chunk) {
    const Py_ssize_t n = PyBytes_GET_SIZE(chunk.ptr());
    if (n == 0) return;
    if (!bytes_ && !first_) {  // a reply inflated in one call is handed on as zlib gave it
      first_ = py::reinterpret_borrow<py::object>(chunk);
      size_ = n;
      return;
    }
    if (!bytes_ && Py_REFCNT(first_.ptr()) == 1) {  // held here alone: grown in place
      bytes_ = first_.release().ptr();
      capacity_ = size_;
    } else if (!bytes_) {
      reserve(size_ + n);
      std::memcpy(PyBytes_AS_STRING(bytes_), PyBytes_AS_STRING(first_.ptr()), static_cast<size_t>(size_));
      first_ = py::object();
    }
    if (size_ + n > capacity_) reserve(size_ + n);
    std::memcpy(PyBytes_AS_STRING(bytes_) + size_, PyBytes_AS_STRING(chunk.ptr()), static_cast<size_t>(n));
    size_ += n;
  }

  py::object take() {
    if (!bytes_) return first_ ? std::move(first_) : py::bytes();
    qv::resize_bytes(bytes_, size_);
    PyObject* done = bytes_;
    bytes_ = nullptr;
    return py::reinterpret_steal<py::object>(done);
  }

 private:
  // Room for `needed` bytes: doubled, never past the most a reply may hold.
  void reserve(Py_ssize_t needed) {
    Py_ssize_t capacity = capacity_ > most_ / 2 ? most_ : std::max(needed, capacity_ * 2);
    capacity = std::max(needed, std::min(capacity, most_));
    if (!bytes_)
      bytes_ = qv::checked(PyBytes_FromStringAndSize(nullptr, capacity)).release().ptr();
    else
      qv::resize_bytes(bytes_, capacity);
    capacity_ = capacity;
  }

  Py_ssize_t most_;
  py::object first_;
  PyObject* bytes_ = nullptr;
  Py_ssize_t size_ = 0, capacity_ = 0;
};

// A bytes-like object's bytes, held for the length of the inflating.
class HeldBytes {
 public:
  explicit HeldBytes(py::handle value) {
    qv::checked_status(PyObject_GetBuffer(value.ptr(), &view_, PyBUF_SIMPLE));
  }
  ~HeldBytes() { PyBuffer_Release(&view_); }
  HeldBytes(const HeldBytes&) = delete;
  HeldBytes& operator=(const HeldBytes&) = delete;
  Py_ssize_t size() const { return view_.len; }
  py::object slice(Py_ssize_t offset, Py_ssize_t length) const {
    return qv::checked(PyMemoryView_FromMemory(static_cast<char*>(view_.buf) + offset, length, PyBUF_READ));
  }

 private:
  Py_buffer view_{};
};

// zlib's decompression of a reply, stopped at the client's limit: a few
// compressed bytes can stand for gigabytes, so the stream is inflated in
// bounded steps, the bytes counted as they come, and a reply whose count
// passes the limit is refused at once, with nothing more inflated. An
// incomplete stream fails as the one-shot decompression fails on it.
py::object inflate_reply(py::handle self, py::handle response, py::handle compressed) {
  const Py_ssize_t limit = reply_size_limit(self);
  py::object zlib = globals.get<"zlib">();
  py::object stream = qv::call_method<"decompressobj">(zlib);
  if (!PyObject_CheckBuffer(compressed.ptr())) {
    // zlib's own refusal of what is not bytes.
    qv::call_method<"decompress">(stream, compressed);
  }
  HeldBytes input(compressed);
  InflatedReply reply(limit == PY_SSIZE_T_MAX ? limit : limit + 1);
  Py_ssize_t offset = 0, total = 0;
  py::object tail;
  for (;;) {
    py::object feed;
    if (tail && PyBytes_GET_SIZE(tail.ptr()) > 0) {
      feed = std::move(tail);
    } else {
      const Py_ssize_t length = std::min(kFeedStep, input.size() - offset);
      feed = input.slice(offset, length);
      offset += length;
    }
    const bool fed_nothing = py::len(feed) == 0;
    // Never past one byte over the limit: that byte is enough to refuse.
    const Py_ssize_t room = limit - total >= kInflateStep ? kInflateStep : limit - total + 1;
    py::object chunk = qv::call_method<"decompress">(stream, feed, py::int_(room));
    const Py_ssize_t got = PyBytes_GET_SIZE(chunk.ptr());
    total += got;
    if (total > limit) {
      py::object text = py::str("the reply of {} inflates to more than {} bytes, the most this client accepts "
                                "(max_reply_size)").format(answered(self, response), limit);
      raise_api_error(text);
    }
    reply.append(chunk);
    if (qv::is_true(qv::get<"eof">(stream))) return reply.take();
    tail = qv::get<"unconsumed_tail">(stream);
    if (fed_nothing && got == 0) break;  // input used up, and zlib holds nothing more
  }
  qv::raise(qv::get<"error">(zlib), "Error -5 while decompressing data: incomplete or truncated stream");
}

}  // namespace

// `_request(self, _method="POST", _path="", _headers={}, _timeout=10,
// _timeout_retry=1, **kwargs)`.
py::object request(py::args args, py::kwargs kwargs) {
  py::dict body;  // the keywords that name no parameter: the operation's own
  std::vector<py::object> bound = qv::bind_arguments("APIClient._request", request_parameters(), args, kwargs, body);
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
  while (retries_left > py::int_(0)) {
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
    if (!qv::is_ordinary(error)) throw;
  }
  return load_reply_pickle(payload);
}

}  // namespace tvrpc
