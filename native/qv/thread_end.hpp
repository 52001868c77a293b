// A thread the host ends while it is inside the system's C++ code.
//
// When the main thread ends, the host stops the daemon threads still running
// where they next ask for the GIL. Newer hosts park such a thread there for
// good. Hosts up to 3.13 end it with `pthread_exit` instead, whose forced
// unwind runs the destructors of every C++ frame on its way to the start of
// the thread. That ends the whole process three ways: a `catch (...)` that
// takes it and does not rethrow it (glibc aborts: "FATAL: exception not
// rethrown"), a `noexcept` frame it crosses (std::terminate), and destructors
// that free the host's objects without the GIL while the main thread is
// tearing the host down (a crash in its garbage collection). So:
//
// - Where the unwind comes out of a call into the host, the system's code
//   parks the thread, as newer hosts do, before any of its frames is unwound:
//   the calls of native/qv (`qv::call`, `qv::call_method`, ...) and
//   `qv::without_gil` do so, so a wait or a caller's callback reached through
//   them is where a thread stops.
// - Every catch-all lets a thread end through: it hands what it caught to a
//   helper that does (`set_error_from_current_exception`,
//   `current_exception_as_error`, `pass_on_unless_ordinary`), or its handler
//   only resets C++ state and rethrows, or it takes a thread end first:
//
//     } catch (qv::ThreadEnd&) {
//       qv::on_thread_end();  // no `close` through a host that is gone
//     } catch (...) {
//       qv::call_method<"close">(file);
//       throw;
//     }
//
//   The last form is the one for a handler that calls the host (a `close`, an
//   `__exit__`, a log): the thread no longer holds the GIL.
// - No function that calls into the host is `noexcept`, the slots handed to
//   the host and the virtual calls of the fast paths included. A destructor is
//   `noexcept`, so none takes the GIL back: `qv::without_gil` lets it go for a
//   piece of work, not pybind11's guard.
#pragma once
#include <pybind11/pybind11.h>

#if defined(__GLIBCXX__)
#include <cxxabi.h>
#endif

#include <type_traits>

namespace qv {

#if defined(__GLIBCXX__)
// What a thread the host ends unwinds with.
using ThreadEnd = abi::__forced_unwind;
#else
// Where threads are not ended by unwinding, nothing is ever caught as one.
struct ThreadEnd {
  ThreadEnd() = delete;
};
#endif

// Inside `catch (ThreadEnd&)`: while the host is finalising, the thread stays
// here for good (it will never be handed the GIL again; the process ends
// around it), so nothing of it is torn down without the GIL; otherwise (a
// thread ended by other means) the unwind goes on.
[[noreturn]] void on_thread_end();

namespace detail {
// The thread stays here for good when the host is finalising; else returns.
void stop_if_host_ends();

// Destroyed by an unwind out of a host call (nothing else throws through the
// host's C frames), it stops the thread there. A destructor, not a handler:
// it works while the thread handles another exception too, where catching
// the unwind would end the process.
class StopOnHostEnd {
 public:
  StopOnHostEnd() = default;
  StopOnHostEnd(const StopOnHostEnd&) = delete;
  StopOnHostEnd& operator=(const StopOnHostEnd&) = delete;
  ~StopOnHostEnd() {
    if (!returned_) stop_if_host_ends();
  }
  void returned() { returned_ = true; }

 private:
  bool returned_ = false;
};
}  // namespace detail

// The host call `call()`, its result as it came (a new reference, or null with
// the host's error set); a thread the host ends inside it stops here, before
// any frame of the system is unwound. Nothing with a destructor may be made
// inside `call`.
template <typename Call>
inline PyObject* host_call(Call&& call) {
  detail::StopOnHostEnd stop;
  PyObject* result = call();
  stop.returned();
  return result;
}

namespace detail {
// `work()`, the GIL taken back through `saved` when it throws.
template <typename Work>
decltype(auto) run_giving_back(PyThreadState* saved, Work& work) {
  try {
    return work();
  } catch (ThreadEnd&) {
    on_thread_end();
  } catch (...) {
    PyEval_RestoreThread(saved);
    throw;
  }
}

// The GIL taken back after `without_gil`'s work.
void take_back(PyThreadState* saved);
}  // namespace detail

// `work()` run without the GIL, so other threads run meanwhile; the GIL is
// taken back when it returns or throws. `work` must not touch the host. A
// thread the host ends instead of handing the GIL back stops in here.
//
//   const int error = qv::without_gil([&] { return flush_file_without_gil(path); });
template <typename Work>
std::invoke_result_t<Work&> without_gil(Work&& work) {
  PyThreadState* const saved = PyEval_SaveThread();
  if constexpr (std::is_void_v<std::invoke_result_t<Work&>>) {
    detail::run_giving_back(saved, work);
    detail::take_back(saved);
  } else {
    std::invoke_result_t<Work&> result = detail::run_giving_back(saved, work);
    detail::take_back(saved);
    return result;
  }
}

}  // namespace qv
