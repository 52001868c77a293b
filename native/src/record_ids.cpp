#include "qv/record_ids.hpp"

#include <chrono>
#include <thread>

#include "qv/thread_end.hpp"

namespace qv {
namespace {

// Read and written only with the interpreter lock held.
struct RecordIdState {
  // The thread drawing now (0: none) and how many of its draws are nested.
  unsigned long drawing_thread = 0;
  int depth = 0;
  // The highest id restored or handed out above a restored one; a strong
  // reference kept for the life of the process.
  PyObject* floor = nullptr;
};

RecordIdState& shared_state() {
  // Found once per module: the entry is made once for the process and never moves.
  static RecordIdState& state = py::get_or_create_shared_data<RecordIdState>("quorvel.record_ids.v2");
  return state;
}

bool is_plain_int(py::handle value) { return PyLong_CheckExact(value.ptr()) != 0; }

// `a > b` for two exact ints: no host code runs and nothing can fail.
bool greater(py::handle a, py::handle b) { return PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_GT) == 1; }

void set_floor(RecordIdState& state, py::handle id) {
  PyObject* previous = state.floor;
  state.floor = py::reinterpret_borrow<py::object>(id).release().ptr();
  Py_XDECREF(previous);
}

}  // namespace

RecordIdLock::RecordIdLock() {
  RecordIdState& state = shared_state();
  const unsigned long me = PyThread_get_thread_ident();
  for (int waited = 0; state.drawing_thread != 0 && state.drawing_thread != me; ++waited) {
    // Another thread is drawing and may need the interpreter lock to finish.
    without_gil([waited] {
      if (waited < 64)
        std::this_thread::yield();
      else
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    });
  }
  state.drawing_thread = me;
  ++state.depth;
}

RecordIdLock::~RecordIdLock() {
  RecordIdState& state = shared_state();
  if (--state.depth == 0) state.drawing_thread = 0;
}

py::object above_restored_ids(py::object drawn) {
  RecordIdState& state = shared_state();
  if (state.floor == nullptr || !is_plain_int(drawn) || greater(drawn, state.floor)) return drawn;
  py::object lifted = py::reinterpret_borrow<py::object>(state.floor) + py::int_(1);
  set_floor(state, lifted);
  return lifted;
}

void note_restored_id(py::handle id) {
  if (!is_plain_int(id)) return;
  RecordIdLock held;
  RecordIdState& state = shared_state();
  if (state.floor == nullptr || greater(id, state.floor)) set_floor(state, id);
}

void note_restored_ids(py::handle ids) {
  for (py::handle id : ids) note_restored_id(id);
}

void forget_restored_ids() {
  RecordIdLock held;
  RecordIdState& state = shared_state();
  Py_CLEAR(state.floor);
}

}  // namespace qv
