// The pieces of quorvel.mod.talvo.utils.tvrpc, one job per file:
// tvrpc.cpp (the class and its table), tvrpc_tokens.cpp (login, logout, the
// bearer token and the files under ROOT_PATH), tvrpc_requests.cpp (one
// operation over HTTP and its reply) and tvrpc_unpickler.cpp (loading the
// pickles of a reply against the admitted globals).
#pragma once
#include <pybind11/pybind11.h>

#include "qv/module_globals.hpp"

namespace tvrpc {
namespace py = pybind11;

inline constexpr const char* kModule = "quorvel.mod.talvo.utils.tvrpc";

// The names the module body binds (setting, APIException, requests, ...),
// read back when a method runs so that a replaced one is seen.
extern qv::ModuleGlobals globals;

// `raise APIException(error)`, with the class bound in the module.
[[noreturn]] void raise_api_error(py::handle error);

// Tokens and files.
py::object get_token(py::object self);
py::object login(py::object self, py::object username, py::object password);
py::object logout(py::object self);
// The function stored as `APIClient._get_token`: `get_token` behind the
// cachetools time-to-live cache, one entry kept for 7200 seconds.
py::object cached_get_token();

// Operations.
py::object request(py::args args, py::kwargs kwargs);
py::object handle_response(py::object self, py::object response);

// `pickle.loads(data)` that refuses every global not on the admitted list
// with pickle.UnpicklingError naming it, before the global is even looked up.
py::object load_reply_pickle(py::handle data);

}  // namespace tvrpc
