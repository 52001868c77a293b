// quorvel.mod.tradeapi.sdk.gw_session: one TCP connection to the local trading terminal.
//
// `MorvexSession` writes payloads as frames (terminal_frames.hpp), runs one reader
// thread that cuts the incoming stream into frames and files each into the queue
// kept for its packet type, and hands frames back decoded. On top of that it
// offers one request/reply exchange stamped with a request id, and the client
// authentication. Sockets, threads, queues and JSON are the host's own; the
// byte work (cutting, headers, masking logged credentials) is plain C++.
//
// Soundness rules the session keeps:
// - the reader ends on end of stream, a socket error or a header announcing an
//   impossible body, and always tells every queue anyone may be waiting on;
// - a lost connection is final: takes fail at once once a queue is drained;
// - requests on one session are serialised from sending to their reply, so no
//   waiter drops another's reply, and each waits at most `request_timeout`,
//   its send included: a send that runs out of time (a terminal that does not
//   read) ends the connection as a disconnection, since the stream then holds
//   part of a frame that nothing can complete.
#include <pybind11/pybind11.h>

#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "qv/class_builder.hpp"
#include "qv/handling_exception.hpp"
#include "qv/kept.hpp"
#include "qv/module.hpp"
#include "qv/module_globals.hpp"
#include "qv/names.hpp"
#include "qv/python.hpp"
#include "qv/thread_end.hpp"
#include "terminal_frames.hpp"

namespace gw_session {
namespace {

namespace py = pybind11;
namespace tf = terminal_frames;
using Clock = std::chrono::steady_clock;

qv::ModuleGlobals globals;

constexpr const char* kDisconnected = "服务端连接断开。";
constexpr const char* kUnreachable = "无法连接交易终端 {}:{}: {}";
constexpr const char* kAuthRefused = "认证失败，请确认客户端是否开启";
constexpr long kAuthReqType = 594176;
constexpr size_t kReadChunk = 64 * 1024;
constexpr size_t kLargestRead = 4 * 1024 * 1024;
// Seconds each thread of a session is given to end once the session was closed at exit.
constexpr double kThreadGrace = 1.0;
// How long a request waits for the session's lock before the host's signal
// handlers are run again.
constexpr std::chrono::milliseconds kSignalSlice{50};

// What the session keeps besides its attributes: the locks and the record of
// who waits on which queue. The flag and the waiting list are only touched
// while holding the GIL and without calling into Python in between, so the
// GIL orders them: a taker that registered before the reader looked is told,
// one that comes after sees the flag.
struct SessionState {
  std::timed_mutex request_lock;
  std::mutex route_lock;
  bool disconnected = false;
  std::vector<py::object> waiting;
};

SessionState& state_of(py::handle self) { return qv::get<"_state">(self).cast<SessionState&>(); }

// A C++ mutex taken while holding the GIL: when another thread has it, the GIL
// is let go while waiting, so that thread can finish its Python calls.
class GilSafeLock {
 public:
  explicit GilSafeLock(std::mutex& mutex) : lock_(mutex, std::try_to_lock) {
    if (!lock_.owns_lock()) qv::without_gil([this] { lock_.lock(); });
  }
  GilSafeLock(const GilSafeLock&) = delete;
  GilSafeLock& operator=(const GilSafeLock&) = delete;

 private:
  // A member, so a thread the host ends on its way back to the GIL lets the
  // mutex go as it unwinds (native/qv/thread_end.hpp).
  std::unique_lock<std::mutex> lock_;
};

std::string_view bytes_view(py::handle bytes) {
  char* data = nullptr;
  Py_ssize_t size = 0;
  qv::checked_status(PyBytes_AsStringAndSize(bytes.ptr(), &data, &size));
  return {data, static_cast<size_t>(size)};
}

py::object as_bytes(py::handle value) {
  if (PyBytes_Check(value.ptr())) return py::reinterpret_borrow<py::object>(value);
  return qv::checked(PyObject_Bytes(value.ptr()));
}

// The bytes to log for a body: credentials masked, everything else as it came.
py::object loggable(std::string_view body) {
  std::string masked;
  if (tf::mask_secrets(body, masked)) return py::bytes(masked);
  return py::bytes(body.data(), body.size());
}

py::dict extra(std::initializer_list<std::pair<const char*, py::object>> entries) {
  py::dict details;
  for (const auto& [key, value] : entries) details[py::str(key)] = value;
  return details;
}

// `self.logger.<level>(message, extra=details)`; a handler may take its time
// (a thread ended meanwhile stops in the call, native/qv/thread_end.hpp).
template <qv::Text level>
void log(py::handle self, const char* message, py::dict details) {
  qv::call_method<level>(qv::get<"logger">(self), message, qv::kw<"extra">(details));
}

py::object general_queue(py::handle self) { return qv::get<"_queue">(self); }

// The queue `packet_queue` keeps for a packet type, or None.
py::object routed_queue(py::handle self, py::handle packet_type) {
  SessionState& state = state_of(self);
  GilSafeLock lock(state.route_lock);
  return qv::call_method<"get">(qv::get<"packet_queue">(self), packet_type);
}

// ---- construction and connection ---------------------------------------------------------------------

// The socket's error of a failed connection, of the same kind and number, with
// a text naming the address tried ("Connection refused" alone does not say
// which terminal was looked for), raised from it.
[[noreturn]] void raise_unreachable(py::handle self, py::error_already_set& error) {
  py::object caught = error.value();
  py::object reason = qv::getattr_or(caught, "strerror", py::none());
  if (reason.is_none()) reason = py::str(caught);
  py::object text = py::str(kUnreachable).attr("format")(qv::get<"ip">(self), qv::get<"port">(self), reason);
  py::object number = qv::getattr_or(caught, "errno", py::none());
  // An error without a number (a time-out) carries the text alone, as it came.
  py::object made = number.is_none() ? qv::call(py::type::of(caught), text) : qv::call(py::type::of(caught), number, text);
  PyException_SetCause(made.ptr(), caught.inc_ref().ptr());
  qv::HandlingException handling(caught);
  qv::raise_instance(made);
}

void open_connection(py::object self) {
  py::object socket_module = globals.get<"socket">();
  py::object sock = socket_module.attr("socket")(socket_module.attr("AF_INET"), socket_module.attr("SOCK_STREAM"));
  qv::set<"_socket">(self, sock);
  try {
    qv::call_method<"setsockopt">(sock, socket_module.attr("SOL_SOCKET"), socket_module.attr("SO_KEEPALIVE"), 1);
    qv::call_method<"connect">(sock, py::make_tuple(qv::get<"ip">(self), qv::get<"port">(self)));
  } catch (py::error_already_set& error) {
    // Nothing is left open behind a failed connection.
    qv::call_method<"close">(sock);
    if (!error.matches(PyExc_OSError)) throw;
    raise_unreachable(self, error);
  }
  qv::set<"_closed">(self, py::bool_(false));
}

py::object gen_key(py::object self) {
  py::object string_module = globals.get<"string">();
  py::object alphabet = qv::checked(
      PyNumber_Add(qv::get<"ascii_letters">(string_module).ptr(), qv::get<"digits">(string_module).ptr()));
  py::object chosen = qv::call_method<"sample">(globals.get<"random">(), alphabet, 8);
  return qv::call_method<"join">(py::str(""), chosen);
}

void init(py::object self, py::object ip, py::object port, py::object begin, py::object packet_queue) {
  qv::set<"ip">(self, ip);
  qv::set<"port">(self, port);
  qv::set<"begin">(self, begin);
  qv::set<"_id_counter">(self, py::int_(5));
  qv::call_method<"connect">(self);
  qv::set<"packet_queue">(self, packet_queue.is_none() ? py::object(py::dict()) : packet_queue);
  qv::set<"logger">(self, globals.get<"system_log">());
  qv::set<"_queue">(self, qv::call_method<"Queue">(globals.get<"queue">()));
  qv::set<"_state">(self, py::cast(new SessionState(), py::return_value_policy::take_ownership));
  qv::set<"_disconnected">(self, py::bool_(false));
  // The reader never holds the process: it is a daemon thread, and a session
  // still open when the process ends is closed then (`close_open_sessions`).
  py::object thread = globals.get<"threading">().attr("Thread")(py::arg("target") = qv::get<"_recv_data">(self),
                                                                py::arg("daemon") = true);
  qv::set<"_recv_d">(self, thread);
  qv::call_method<"start">(thread);
  qv::call_method<"add">(globals.get<"_open_sessions">(), self);
  qv::set<"_key">(self, qv::call_method<"_gen_key">(self));
}

void update_packet_queue(py::object self, py::object packet_queue) {
  SessionState& state = state_of(self);
  py::object table = qv::get<"packet_queue">(self);
  py::list entries = py::list(qv::call_method<"items">(packet_queue));
  GilSafeLock lock(state.route_lock);
  for (py::handle entry : entries) {
    std::vector<py::object> pair = qv::unpack(entry, 2);
    qv::checked_status(PyObject_SetItem(table.ptr(), pair[0].ptr(), pair[1].ptr()));
  }
}

// Shuts both directions of the connection down; a socket already shut down
// or closed (the host's OSError) is left as it is.
void shut_down(py::handle sock) {
  try {
    qv::call_method<"shutdown">(sock, py::int_(static_cast<int>(SHUT_RDWR)));
  } catch (py::error_already_set& error) {
    if (!error.matches(PyExc_OSError)) throw;
  }
}

void close_session(py::object self) {
  qv::set<"_closed">(self, py::bool_(true));
  py::object sock = qv::get<"_socket">(self);
  // Shutting the connection down wakes a reader blocked in a receive on every
  // platform; closing alone does not everywhere.
  shut_down(sock);
  qv::call_method<"close">(sock);
}

// Run when the process ends, before the host tears down: every session left
// open is closed, and the threads that serve sessions (each reader, woken by
// the shutdown, and the push threads the client adds to `_session_threads`)
// are given a moment to end. A daemon thread the host finds still running
// later (a push callback that does not return) is stopped where it next asks
// for the GIL, which the C++ code it may be in lets happen
// (native/qv/thread_end.hpp).
void close_open_sessions() {
  py::list open(globals.get<"_open_sessions">());
  py::list threads;
  for (py::handle session : open) {
    try {
      if (!qv::is_true(qv::getattr_or(session, "_closed", py::bool_(true)))) qv::call_method<"close">(session);
      py::object reader = qv::getattr_or(session, "_recv_d", py::none());
      if (!reader.is_none()) threads.append(reader);
    } catch (py::error_already_set& error) {
      error.discard_as_unraisable("closing a terminal session at exit");
    }
  }
  for (py::handle thread : py::list(globals.get<"_session_threads">())) threads.append(thread);
  py::object current = qv::call_method<"current_thread">(globals.get<"threading">());
  for (py::handle thread : threads) {
    if (thread.ptr() == current.ptr()) continue;
    try {
      qv::call_method<"join">(thread, py::float_(kThreadGrace));
    } catch (py::error_already_set& error) {
      error.discard_as_unraisable("waiting for a terminal session's thread at exit");
    }
  }
}

void finalize(py::object self) {
  try {
    qv::call_method<"close">(self);
  } catch (py::error_already_set& error) {
    // A session whose construction failed before it had a socket has nothing to close.
    if (!error.matches(PyExc_AttributeError)) throw;
  }
}

// ---- bodies and frames -------------------------------------------------------------------------------

py::object encode_json_data(py::object, py::object d) {
  py::object dumps = qv::get<"dumps">(globals.get<"json">());
  py::object text = qv::call(dumps, d, qv::kw<"separators">(py::make_tuple(",", ":")));
  return qv::call_method<"encode">(text, "gbk");
}

py::object decode_json_data(py::object, py::object d) {
  if (!qv::is_true(d)) return d;
  py::object text = qv::call_method<"decode">(d, "gbk");
  return qv::call_method<"loads">(globals.get<"json">(), text);
}

uint32_t packet_number(py::handle packet_type) {
  py::object value = qv::get<"value">(packet_type);
  const unsigned long number = PyLong_AsUnsignedLong(value.ptr());
  // by hand: (unsigned long)-1 is also a value
  if (number == static_cast<unsigned long>(-1) && PyErr_Occurred()) throw py::error_already_set();
  if (number > 0xFFFFFFFFul) qv::raise(PyExc_OverflowError, "packet type number does not fit 32 bits");
  return static_cast<uint32_t>(number);
}

// ---- sending -----------------------------------------------------------------------------------------

using Deadline = std::optional<Clock::time_point>;

// `request_timeout` seconds from now; none for None. What is not a number
// fails with the host's TypeError.
Deadline deadline_after(py::handle timeout) {
  if (timeout.is_none()) return std::nullopt;
  const double seconds = PyFloat_AsDouble(timeout.ptr());
  if (seconds == -1.0 && PyErr_Occurred()) throw py::error_already_set();  // by hand: -1.0 is also a value
  return Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

// The request this thread is sending: `request_json` sets it around its call
// of `send_packet`, so the frame's send ends by the request's own deadline.
struct RequestInFlight {
  const SessionState* session;
  Deadline deadline;
};
thread_local const RequestInFlight* request_in_flight = nullptr;

class SendingRequest {
 public:
  explicit SendingRequest(const RequestInFlight& request) : outer_(request_in_flight) { request_in_flight = &request; }
  ~SendingRequest() { request_in_flight = outer_; }
  SendingRequest(const SendingRequest&) = delete;
  SendingRequest& operator=(const SendingRequest&) = delete;

 private:
  const RequestInFlight* outer_;
};

void post_disconnect(py::handle self);

// Ends the connection from this side as a lost one: shut down (the reader's
// receive then ends), the session marked disconnected and every waiter told.
void end_connection(py::handle self) {
  shut_down(qv::get<"_socket">(self));
  post_disconnect(self);
}

// Sends the whole frame by `deadline` (none: for as long as it takes). The
// host's send-all can only be bounded through the socket's own time-out, which
// the reader's receives share (and which makes the descriptor non-blocking for
// them too), and does not say how much it wrote when an interrupt stops it; so
// each send is made without waiting (MSG_DONTWAIT), and the wait for room is
// the host's poll, bounded by the time left. A send that runs out of time, or
// stops with part of the frame written (an interrupt too), ends the
// connection: the terminal would read the next frame as the rest of this one.
void send_frame(py::handle self, std::string_view frame, const Deadline& deadline) {
  py::object sock = qv::get<"_socket">(self);
  size_t sent = 0;
  py::object poller;
  try {
    while (sent < frame.size()) {
      try {
        py::object count = qv::call_method<"send">(
            sock, py::memoryview::from_memory(frame.data() + sent, static_cast<py::ssize_t>(frame.size() - sent)),
            py::int_(static_cast<int>(MSG_DONTWAIT)));
        sent += count.cast<size_t>();
        continue;
      } catch (py::error_already_set& error) {
        if (!error.matches(PyExc_BlockingIOError)) throw;
      }
      py::object wait = py::none();  // no deadline: until there is room
      if (deadline) {
        const double left = std::chrono::duration<double, std::milli>(*deadline - Clock::now()).count();
        if (left <= 0) {
          end_connection(self);
          qv::raise(PyExc_TimeoutError, "timed out");
        }
        wait = py::int_(static_cast<long long>(std::ceil(left)));
      }
      if (!poller) {
        poller = qv::lookup("select", "poll")();
        qv::call_method<"register">(poller, sock, qv::lookup("select", "POLLOUT"));
      }
      qv::call_method<"poll">(poller, wait);
    }
  } catch (py::error_already_set&) {
    if (sent > 0 && sent < frame.size()) end_connection(self);
    throw;
  }
}

void send_packet(py::object self, py::object packet_type, py::object data) {
  py::object body = qv::call_method<"_encode_json_data">(self, data);
  const std::string_view body_bytes = bytes_view(body);
  const tf::Magic magic(bytes_view(as_bytes(qv::get<"begin">(self))));
  const uint32_t number = packet_number(packet_type);
  std::string frame(tf::kHeaderSize + body_bytes.size() + 1, '\0');
  auto* out = reinterpret_cast<unsigned char*>(frame.data());
  tf::write_header(out, magic, number, static_cast<uint32_t>(body_bytes.size()));
  std::copy(body_bytes.begin(), body_bytes.end(), frame.begin() + tf::kHeaderSize);
  const SessionState& state = state_of(self);
  const Deadline deadline = request_in_flight && request_in_flight->session == &state
                                ? request_in_flight->deadline
                                : deadline_after(qv::get<"request_timeout">(self));
  send_frame(self, frame, deadline);
  log<"debug">(self, "send_packet",
      extra({{"length", py::int_(body_bytes.size())}, {"data", loggable(body_bytes)}}));
}

// ---- taking from the queues --------------------------------------------------------------------------

// Keeps `queue` in the session's waiting list while a take blocks on it.
class Waiting {
 public:
  Waiting(SessionState& state, py::handle queue) : state_(state), queue_(queue) {
    state_.waiting.push_back(py::reinterpret_borrow<py::object>(queue));
  }
  ~Waiting() {
    for (auto it = state_.waiting.begin(); it != state_.waiting.end(); ++it) {
      if (it->ptr() == queue_.ptr()) {
        state_.waiting.erase(it);
        break;
      }
    }
  }

 private:
  SessionState& state_;
  py::handle queue_;
};

[[noreturn]] void raise_disconnected() { qv::raise(PyExc_RuntimeError, kDisconnected); }

// The next item of `queue`; empty when the deadline passes first. Once the
// connection is lost nothing new can arrive, so an empty queue fails at once.
py::object take(SessionState& state, py::handle queue, const Deadline& deadline) {
  Waiting waiting(state, queue);
  py::object empty = qv::get<"Empty">(globals.get<"queue">());
  try {
    if (state.disconnected) return qv::call_method<"get_nowait">(queue);
    if (!deadline) return qv::call_method<"get">(queue);
    const double left = std::chrono::duration<double>(*deadline - Clock::now()).count();
    if (left <= 0) return qv::call_method<"get_nowait">(queue);
    return qv::call_method<"get">(queue, py::bool_(true), py::float_(left));
  } catch (py::error_already_set& error) {
    if (!error.matches(empty)) throw;
    if (state.disconnected) raise_disconnected();
    return py::object();
  }
}

// One frame of `packet_type` (any when None) from `queue`, decoded; empty when
// the deadline passes first.
py::object receive(py::handle self, py::handle packet_type, py::handle queue, const Deadline& deadline) {
  SessionState& state = state_of(self);
  for (;;) {
    py::object item = take(state, queue, deadline);
    if (!item) return item;
    std::vector<py::object> parts = qv::unpack(item, 2);
    if (parts[0] < py::int_(0)) {
      PyErr_SetObject(PyExc_RuntimeError, parts[1].ptr());
      throw py::error_already_set();
    }
    const py::object& payload = parts[1];
    if (!packet_type.is_none()) {
      // The host's `!=` (pybind11's is `not ==`).
      py::object kind = qv::get<"packet_type">(payload);
      if (qv::checked_status(PyObject_RichCompareBool(kind.ptr(), packet_type.ptr(), Py_NE))) continue;
    }
    try {
      py::object kind = qv::get<"packet_type">(payload);
      py::object data = qv::call_method<"_decode_json_data">(self, qv::get<"data">(payload));
      return py::make_tuple(kind, data);
    } catch (py::error_already_set& error) {
      log<"error">(self, "recv_packet_fail", extra({{"reason", py::str(error.value())}}));
      throw;
    }
  }
}

py::object recv_packet(py::object self, py::object packet_type, py::object queue) {
  py::object source = queue.is_none() ? general_queue(self) : queue;
  return receive(self, packet_type, source, std::nullopt);
}

// ---- requests ----------------------------------------------------------------------------------------

py::object get_context_id(py::object self) {
  py::object next = qv::checked(PyNumber_Add(qv::get<"_id_counter">(self).ptr(), py::int_(1).ptr()));
  qv::set<"_id_counter">(self, next);
  return py::str(qv::get<"_id_counter">(self));
}

// The request as a new dictionary: the caller's entries, in order, then "id".
py::dict request_of(py::handle args, py::handle id) {
  py::dict request;
  if (PyDict_Check(args.ptr())) {
    qv::checked_status(PyDict_Update(request.ptr(), args.ptr()));
  } else if (PyMapping_Check(args.ptr()) && qv::has_attr(args, "keys")) {
    qv::checked_status(PyDict_Merge(request.ptr(), args.ptr(), 1));
  } else {
    qv::raise(PyExc_TypeError, std::string("dict() argument after ** must be a mapping, not ") +
                                   Py_TYPE(args.ptr())->tp_name);
  }
  request["id"] = id;
  return request;
}

// The request's TimeoutError; `cause` is the send's own when the send ran out of time.
[[noreturn]] void raise_timeout(py::handle request, py::handle id, py::handle timeout,
                                py::error_already_set* cause = nullptr) {
  py::object text = py::str("请求超时: ReqType={}, id={}, {} 秒内未收到应答")
                        .attr("format")(qv::call_method<"get">(request, "ReqType"), id, timeout);
  if (cause) {
    py::raise_from(*cause, PyExc_TimeoutError, py::str(text).cast<std::string>().c_str());
  } else {
    PyErr_SetObject(PyExc_TimeoutError, text.ptr());
  }
  throw py::error_already_set();
}

// Whether the calling thread is the one the host runs its signal handlers in.
bool on_main_thread() {
  py::object main = qv::call(qv::global<"threading", "main_thread">());
  return qv::call(qv::global<"threading", "current_thread">()).is(main);
}

// The session's request lock, waited for until `deadline` (none: for as long
// as it takes). The wait lets the GIL go, so the holder can go on with its
// request. In the main thread it is made in short slices, and between them the
// host's signal handlers run, as the host's own lock runs them when a signal
// ends its wait: Ctrl-C ends a request queued behind one whose terminal never
// answers. Other threads run no handlers; they wait in one piece. The lock is
// held by a member, so a thread the host ends as it comes back for the GIL
// lets it go as it unwinds, and the next waiter is not left waiting for good.
class RequestLock {
 public:
  explicit RequestLock(std::timed_mutex& mutex) : lock_(mutex, std::defer_lock) {}
  bool acquire(const Deadline& deadline) {
    if (lock_.try_lock()) return true;
    if (!on_main_thread()) {
      return qv::without_gil([&] {
        if (deadline) return lock_.try_lock_until(*deadline);
        lock_.lock();
        return true;
      });
    }
    for (;;) {
      const Clock::time_point slice_end = Clock::now() + kSignalSlice;
      const Clock::time_point until = deadline ? std::min(*deadline, slice_end) : slice_end;
      if (qv::without_gil([&] { return lock_.try_lock_until(until); })) return true;
      if (deadline && until == *deadline) return false;
      qv::checked_status(PyErr_CheckSignals());
    }
  }

 private:
  std::unique_lock<std::timed_mutex> lock_;
};

py::object request_json(py::object self, py::object args) {
  py::object id = qv::call_method<"_get_context_id">(self);
  py::dict request = request_of(args, id);

  py::object timeout = qv::get<"request_timeout">(self);
  const Deadline deadline = deadline_after(timeout);

  SessionState& state = state_of(self);
  RequestLock lock(state.request_lock);
  if (!lock.acquire(deadline)) raise_timeout(request, id, timeout);
  // Nothing can answer once the connection is gone (a send before this one
  // may have ended it, with this caller waiting on the lock): fail at once.
  if (state.disconnected) raise_disconnected();

  py::object packet_type = globals.get<"PacketType">();
  try {
    const RequestInFlight in_flight{&state, deadline};
    SendingRequest sending(in_flight);
    qv::call_method<"send_packet">(self, qv::get<"Request">(packet_type), request);
  } catch (py::error_already_set& error) {
    if (!error.matches(PyExc_TimeoutError)) throw;
    raise_timeout(request, id, timeout, &error);
  }
  py::object response = qv::get<"Response">(packet_type);
  py::object queue = general_queue(self);
  for (;;) {
    py::object pair = receive(self, response, queue, deadline);
    if (!pair) raise_timeout(request, id, timeout);
    py::object payload = pair[py::int_(1)];
    py::object reply_id;
    if (PyDict_Check(payload.ptr())) {
      // A reply object without an `id` answers no request anyone can tell: it
      // is dropped as one with another id is, and the wait goes on.
      PyObject* found = PyDict_GetItemWithError(payload.ptr(), qv::name<"id">().ptr());
      if (found == nullptr) {
        if (PyErr_Occurred()) throw py::error_already_set();  // by hand: null alone is a missing key
        continue;
      }
      reply_id = py::reinterpret_borrow<py::object>(found);
    } else {
      reply_id = payload[py::str("id")];
    }
    if (qv::equals(reply_id, id)) return payload;
  }
}

void client_auth(py::object self) {
  py::dict params;
  params["ProgramName"] = "morvex_sdk";
  params["ProgramID"] = py::str("morvex_sdk_") + py::str(qv::get<"_key">(self));
  py::dict request;
  request["ReqType"] = py::int_(kAuthReqType);
  request["params"] = params;
  py::object reply = qv::call_method<"request_json">(self, request);
  py::object permission = reply[py::str("result")][py::str("Permission")];
  // Checked whatever the host's assertion setting: a refused terminal must
  // never look like a granted one.
  if (!qv::is_true(permission)) qv::raise(PyExc_AssertionError, kAuthRefused);
}

// ---- the reader --------------------------------------------------------------------------------------

// Ends the session's connection: the flag first, then the marker on the
// general queue, on every routed queue and on every queue a taker waits on.
void post_disconnect(py::handle self) {
  SessionState& state = state_of(self);
  if (state.disconnected) return;
  state.disconnected = true;
  std::vector<py::object> targets = state.waiting;
  qv::set<"_disconnected">(self, py::bool_(true));
  targets.push_back(general_queue(self));
  {
    py::list routed;
    {
      GilSafeLock lock(state.route_lock);
      routed = py::list(qv::call_method<"values">(qv::get<"packet_queue">(self)));
    }
    for (py::handle queue : routed) targets.push_back(py::reinterpret_borrow<py::object>(queue));
  }
  py::object marker = py::make_tuple(-1, py::str(kDisconnected));
  std::vector<PyObject*> told;
  for (const py::object& queue : targets) {
    if (std::find(told.begin(), told.end(), queue.ptr()) != told.end()) continue;
    told.push_back(queue.ptr());
    qv::call_method<"put">(queue, marker);
  }
}

class Reader {
 public:
  explicit Reader(py::object self)
      : self_(std::move(self)),
        socket_(qv::get<"_socket">(self_)),
        magic_(bytes_view(as_bytes(qv::get<"begin">(self_)))),
        packet_type_(globals.get<"PacketType">()),
        name_dict_(globals.get<"NameDict">()) {}

  void run() {
    for (;;) {
      if (qv::is_true(qv::get<"_closed">(self_))) return;
      py::object chunk;
      try {
        chunk = qv::call_method<"recv">(socket_, py::int_(next_read_size()));
      } catch (py::error_already_set& error) {
        if (error.matches(PyExc_OSError)) return;
        throw;
      }
      const std::string_view bytes = bytes_view(chunk);
      if (bytes.empty()) return;
      buffer_.append(bytes);
      if (!cut_all()) return;
    }
  }

 private:
  // Large bodies are read in large pieces, small frames in one ordinary read.
  size_t next_read_size() const {
    if (buffer_.size() >= tf::kHeaderSize) {
      const size_t announced = tf::read_u32(reinterpret_cast<const unsigned char*>(buffer_.data()) + 8);
      const size_t missing = tf::kHeaderSize + announced + 1 > buffer_.size()
                                 ? tf::kHeaderSize + announced + 1 - buffer_.size()
                                 : 0;
      if (missing > kReadChunk) return std::min(missing, kLargestRead);
    }
    return kReadChunk;
  }

  // Files every whole frame in the buffer; false when the stream cannot go on.
  bool cut_all() {
    size_t pos = 0;
    const auto* data = reinterpret_cast<const unsigned char*>(buffer_.data());
    for (;;) {
      const tf::Cut cut = tf::cut_frame(data, buffer_.size(), pos, magic_);
      if (cut.kind == tf::CutKind::need_more) break;
      if (cut.kind == tf::CutKind::skipped_header) {
        pos = cut.end;
        continue;
      }
      if (cut.kind == tf::CutKind::too_long) {
        log<"error">(self_, "recv_data_fail",
            extra({{"reason", py::str("body length {} exceeds {} bytes").attr("format")(cut.length, tf::kMaxBody)}}));
        shut_down(socket_);
        return false;
      }
      deliver(cut, data);
      pos = cut.end;
    }
    if (pos == buffer_.size())
      buffer_.clear();
    else if (pos > 0)
      buffer_.erase(0, pos);
    return true;
  }

  py::object member(uint32_t number) {
    auto found = members_.find(number);
    if (found != members_.end()) return found->second;
    py::object made;
    try {
      made = packet_type_(number);
    } catch (py::error_already_set& error) {
      if (!error.matches(PyExc_ValueError)) throw;
      return py::object();
    }
    members_.emplace(number, made);
    return made;
  }

  void deliver(const tf::Cut& cut, const unsigned char* data) {
    const auto* chars = reinterpret_cast<const char*>(data);
    const std::string_view read(chars + cut.body, cut.end - cut.body);
    py::object kind = member(cut.packet_type);
    if (!kind) {
      log<"error">(self_, "recv_data_unknown_type",
          extra({{"packet_type", py::int_(cut.packet_type)}, {"length", py::int_(cut.length)},
                 {"data", loggable(read)}}));
      return;
    }
    py::dict fields;
    fields[qv::name<"packet_type">()] = kind;
    fields[qv::name<"data">()] = py::bytes(chars + cut.body, cut.data_end - cut.body);
    py::object item = py::make_tuple(py::int_(cut.packet_type), name_dict_(fields));
    py::object queue = routed_queue(self_, kind);
    if (queue.is_none()) queue = general_queue(self_);
    // Logged before it is filed: the taker woken by the put then waits for no
    // more work of this thread than the next receive.
    log<"debug">(self_, "recv_data", extra({{"length", py::int_(cut.length)}, {"data", loggable(read)}}));
    qv::call_method<"put">(queue, item);
  }

  py::object self_;
  py::object socket_;
  tf::Magic magic_;
  py::object packet_type_;
  py::object name_dict_;
  std::string buffer_;
  std::unordered_map<uint32_t, py::object> members_;
};

void recv_data(py::object self) {
  try {
    Reader(self).run();
  } catch (py::error_already_set&) {
    post_disconnect(self);
    throw;
  }
  post_disconnect(self);
}

// `_cut_frames(data, begin=b"\xaa")`: the frames one buffer holds, cut as the
// reader cuts them: (frames, rest, fault) with frames a list of (type number,
// data), rest the bytes of an unfinished frame and fault None or the reason
// the stream cannot go on.
py::object cut_frames(py::object data, py::object begin) {
  const std::string_view bytes = bytes_view(as_bytes(data));
  const tf::Magic magic(bytes_view(as_bytes(begin)));
  const auto* raw = reinterpret_cast<const unsigned char*>(bytes.data());
  py::list frames;
  size_t pos = 0;
  py::object fault = py::none();
  for (;;) {
    const tf::Cut cut = tf::cut_frame(raw, bytes.size(), pos, magic);
    if (cut.kind == tf::CutKind::need_more) break;
    if (cut.kind == tf::CutKind::too_long) {
      fault = py::str("body length {} exceeds {} bytes").attr("format")(cut.length, tf::kMaxBody);
      break;
    }
    if (cut.kind == tf::CutKind::frame)
      frames.append(py::make_tuple(py::int_(cut.packet_type), py::bytes(bytes.data() + cut.body, cut.data_end - cut.body)));
    pos = cut.end;
  }
  return py::make_tuple(frames, py::bytes(bytes.data() + pos, bytes.size() - pos), fault);
}

// `_mask_secrets(body)`: the body as the debug log shows it.
py::object mask_secrets(py::object body) { return loggable(bytes_view(as_bytes(body))); }

}  // namespace
}  // namespace gw_session

QV_MODULE(gw_session, m) {
  using namespace gw_session;
  m.attr("socket") = py::module_::import("socket");
  m.attr("json") = py::module_::import("json");
  m.attr("queue") = py::module_::import("queue");
  m.attr("threading") = py::module_::import("threading");
  m.attr("random") = py::module_::import("random");
  m.attr("string") = py::module_::import("string");
  // The sessions still open, and the push threads serving them: closed and
  // waited for when the process ends.
  m.attr("_open_sessions") = py::module_::import("weakref").attr("WeakSet")();
  m.attr("_session_threads") = py::module_::import("weakref").attr("WeakSet")();
  qv::import_from(m, "quorvel.mod.tradeapi.sdk.common.gw_enums", "PacketType");
  qv::import_from(m, "quorvel.mod.tradeapi.sdk.utils", "NameDict");
  qv::import_from(m, "quorvel.utils.logger", "system_log");
  globals.bind(m);

  // The session's locks and waiting list, one per session; not part of the module's names.
  // Held for the life of the process: pybind11 keeps only a borrowed pointer to the type.
  qv::kept_for_process([&m] { return py::class_<SessionState>(m, "_SessionState"); });
  py::delattr(m, "_SessionState");

  py::object object_type = py::module_::import("builtins").attr("object");
  qv::ClassBuilder(m, "MorvexSession", object_type)
      .attr("request_timeout", py::int_(60))
      .def("__init__", &init, py::arg("self"), py::arg("ip"), py::arg("port"), py::arg("begin") = py::bytes("\xaa", 1),
           py::arg("packet_queue") = py::none())
      .def("connect", &open_connection, py::arg("self"))
      .def("update_packet_queue", &update_packet_queue, py::arg("self"), py::arg("packet_queue"))
      .def("send_packet", &send_packet, py::arg("self"), py::arg("packet_type"), py::arg("data"))
      .def("recv_packet", &recv_packet, py::arg("self"), py::arg("packet_type") = py::none(),
           py::arg("queue") = py::none())
      .def("close", &close_session, py::arg("self"))
      .def("__del__", &finalize, py::arg("self"))
      .def("_encode_json_data", &encode_json_data, py::arg("self"), py::arg("d"))
      .def("_decode_json_data", &decode_json_data, py::arg("self"), py::arg("d"))
      .def("_recv_data", &recv_data, py::arg("self"))
      .def("_get_context_id", &get_context_id, py::arg("self"))
      .def("_gen_key", &gen_key, py::arg("self"))
      .def("request_json", &request_json, py::arg("self"), py::arg("args"))
      .def("client_auth", &client_auth, py::arg("self"))
      .finish();

  py::module_::import("atexit").attr("register")(py::cpp_function(&close_open_sessions));

  m.def("_cut_frames", &cut_frames, py::arg("data"), py::arg("begin") = py::bytes("\xaa", 1));
  m.def("_mask_secrets", &mask_secrets, py::arg("body"));
}
