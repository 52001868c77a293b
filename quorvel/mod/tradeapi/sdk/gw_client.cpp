// quorvel.mod.tradeapi.sdk.gw_client: the client the trading interfaces talk to the terminal through.
//
// `MorvexClient` opens one authenticated `MorvexSession`, forwards JSON requests
// to it and runs each push registration on a daemon thread of its own, which
// ends at `close`, when the connection is lost, or when a later registration
// takes its place; it never keeps the process alive. A callback's failure is
// logged and the pushes go on.
#include <pybind11/pybind11.h>

#include <string>

#include "qv/class_builder.hpp"
#include "qv/module.hpp"
#include "qv/module_globals.hpp"
#include "qv/names.hpp"
#include "qv/ordinary_error.hpp"
#include "qv/python.hpp"

namespace gw_client {
namespace {

namespace py = pybind11;

qv::ModuleGlobals globals;

// Put on a push queue that a later registration replaced: wakes its thread,
// which then finds itself replaced and ends. Never seen outside the loop.
constexpr const char* kReplaced = "推送注册已被替换。";

void init(py::object self, py::object ip, py::object port) {
  qv::set<"ip">(self, ip);
  qv::set<"port">(self, port);
  qv::set<"logger">(self, globals.get<"system_log">());
  qv::set<"session">(self, qv::call_method<"_make_session">(self));
}

// `_make_session(self, **kwargs)`.
py::object make_session(py::args args, py::kwargs kwargs) {
  if (args.size() != 1) {
    qv::raise(PyExc_TypeError, "MorvexClient._make_session() takes 1 positional argument but " +
                                   std::to_string(args.size()) + " were given");
  }
  py::object self = args[0];
  py::dict options = py::dict(kwargs);  // the caller's keywords, copied
  py::object session = globals.get<"MorvexSession">()(qv::get<"ip">(self), qv::get<"port">(self), **options);
  try {
    qv::call_method<"client_auth">(session);
  } catch (py::error_already_set&) {
    // A session that is not logged in is of no use to anyone: close it, so
    // its reader thread does not keep the process alive.
    try {
      qv::call_method<"close">(session);
    } catch (py::error_already_set& ignored) {
      ignored.discard_as_unraisable("closing a session whose authentication failed");
    }
    throw;
  }
  return session;
}

py::object call_rpc_json(py::object self, py::object args) {
  return qv::get<"session">(self).attr("request_json")(py::arg("args") = args);
}

py::object push_type() { return qv::get<"Push">(globals.get<"PacketType">()); }

bool is_empty(py::handle queue) { return qv::is_true(qv::call_method<"empty">(queue)); }

// Whether the session still sends pushes to `queue`.
bool routed_here(py::handle session, py::handle queue) {
  py::object routed = qv::call_method<"get">(qv::get<"packet_queue">(session), push_type());
  return routed.ptr() == queue.ptr();
}

bool disconnected(py::handle session) {
  return qv::is_true(qv::getattr_or(session, "_disconnected", py::bool_(false)));
}

// The body of one push thread: takes the pushes of its queue and calls the
// callback with each, until the registration is replaced or the connection is
// closed or lost (what is already queued is still delivered). Every call goes
// through native/qv, so a callback still running when the process ends stops
// where it is (native/qv/thread_end.hpp).
void push_loop(py::handle client, py::handle func, py::handle queue) {
  for (;;) {
    py::object session = qv::getattr_or(client, "session", py::none());
    if (session.is_none()) return;
    if (!routed_here(session, queue) && is_empty(queue)) return;
    py::object pair;
    try {
      pair = qv::call_method<"recv_packet">(session, qv::kw<"queue">(queue));
    } catch (py::error_already_set& error) {
      if (!qv::is_ordinary(error)) throw;
      // A body that did not decode is already logged by the session.
      if (disconnected(session) && is_empty(queue)) return;
      continue;
    }
    std::vector<py::object> parts = qv::unpack(pair, 2);
    try {
      qv::call(func, parts[0], parts[1]);
    } catch (py::error_already_set& error) {
      if (!qv::is_ordinary(error)) throw;
      py::dict details;
      details["reason"] = py::str(error.value());
      qv::call_method<"error">(qv::get<"logger">(client), "push_callback_fail", qv::kw<"extra">(details));
    }
  }
}

py::object get_callback(py::object self, py::object func, py::object queue) {
  return py::cpp_function(
      [self, func, queue](py::args) { push_loop(self, func, queue); }, py::name("_callback"));
}

void register_callback(py::object self, py::object fncpush) {
  py::object push_queue = qv::call_method<"Queue">(globals.get<"queue">());
  py::object session = qv::get<"session">(self);
  py::object previous = qv::call_method<"get">(qv::get<"packet_queue">(session), push_type());
  py::dict entry;
  entry[push_type()] = push_queue;
  qv::call_method<"update_packet_queue">(session, entry);
  if (!previous.is_none() && previous.ptr() != push_queue.ptr())
    qv::call_method<"put">(previous, py::make_tuple(-2, py::str(kReplaced)));
  py::object body = qv::call_method<"_get_callback">(self, fncpush, push_queue);
  // A push thread never holds the process: it is a daemon thread, and it ends
  // once the session is closed (at the latest when the process ends).
  py::object thread = globals.get<"threading">().attr("Thread")(py::arg("target") = body, py::arg("daemon") = true);
  qv::call_method<"start">(thread);
  qv::call_method<"add">(qv::lookup("quorvel.mod.tradeapi.sdk.gw_session", "_session_threads"), thread);
}

void close_client(py::object self) {
  try {
    qv::call_method<"close">(qv::get<"session">(self));
  } catch (py::error_already_set& error) {
    if (!error.matches(PyExc_AttributeError)) throw;
  }
}

void finalize(py::object self) { qv::call_method<"close">(self); }

}  // namespace
}  // namespace gw_client

QV_MODULE(gw_client, m) {
  using namespace gw_client;
  qv::import_from(m, "quorvel.mod.tradeapi.sdk.gw_session", "MorvexSession");
  qv::import_from(m, "quorvel.mod.tradeapi.sdk.gw_session", "queue");
  qv::import_from(m, "quorvel.mod.tradeapi.sdk.gw_session", "threading");
  qv::import_from(m, "quorvel.mod.tradeapi.sdk.common.gw_enums", "PacketType");
  qv::import_from(m, "quorvel.utils.logger", "system_log");
  globals.bind(m);

  py::object object_type = py::module_::import("builtins").attr("object");
  qv::ClassBuilder(m, "MorvexClient", object_type)
      .def("__init__", &init, py::arg("self"), py::arg("ip") = "127.0.0.1", py::arg("port") = 9999)
      .def("_make_session", &make_session)
      .def("call_rpc_json", &call_rpc_json, py::arg("self"), py::arg("args"))
      .def("register_callback", &register_callback, py::arg("self"), py::arg("fncpush"))
      .def("_get_callback", &get_callback, py::arg("self"), py::arg("func"), py::arg("queue"))
      .def("close", &close_client, py::arg("self"))
      .def("__del__", &finalize, py::arg("self"))
      .finish();
}
