// Ids of orders and trades that stay distinct across threads and restarts.
//
// Ids are drawn from the engine's id iterators, which count from 1 in every
// process and are Python generators that refuse a second `next()` while one
// runs. Two things follow, and both are handled here, once for the process
// (every extension module links its own copy of these helpers, so the state
// lives in pybind11's shared data):
// - drawing is serialised: a thread waits, without the interpreter lock, until
//   the draw in progress has finished, so no creation fails;
// - ids restored from a saved state raise a floor, and a drawn id at or below
//   it is replaced by the next id above it: an account that lists restored
//   trade ids as applied never mistakes a new fill for one of them.
#pragma once
#include <pybind11/pybind11.h>

namespace qv {
namespace py = pybind11;

// Held while an id is drawn and checked against the floor. Re-entrant, so an
// id iterator that itself creates a record does not wait on its own thread.
// Taken and released with the interpreter lock held: the drawing thread is
// recorded under that lock, and a thread that finds another one drawing
// hands the interpreter lock over until the draw has finished.
class RecordIdLock {
 public:
  RecordIdLock();
  ~RecordIdLock();
  RecordIdLock(const RecordIdLock&) = delete;
  RecordIdLock& operator=(const RecordIdLock&) = delete;
};

// `drawn`, or, when it is an integer at or below the floor, the integer just
// above the floor (which then becomes the floor). Call with a RecordIdLock held.
py::object above_restored_ids(py::object drawn);

// Raises the floor to `id` when `id` is an integer above it; ids of other
// kinds (exchange texts) cannot meet drawn ones and are ignored.
void note_restored_id(py::handle id);

// note_restored_id for every item of `ids`.
void note_restored_ids(py::handle ids);

// Drops the floor, as in a process that has restored nothing; for tests that
// number records from a known start.
void forget_restored_ids();

}  // namespace qv
