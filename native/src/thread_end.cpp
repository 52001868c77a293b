#include "qv/thread_end.hpp"

#include <unistd.h>

#include "qv/host_internals.hpp"

namespace qv {
namespace detail {

void stop_if_host_ends() {
  if (!host_finalizing()) return;
  // Parked as newer hosts park it: the main thread is tearing the host down,
  // and the frames below would free its objects without the GIL.
  for (;;) ::pause();
}

void take_back(PyThreadState* saved) {
  StopOnHostEnd stop;
  PyEval_RestoreThread(saved);
  stop.returned();
}

}  // namespace detail

void on_thread_end() {
  detail::stop_if_host_ends();
  throw;
}

}  // namespace qv
