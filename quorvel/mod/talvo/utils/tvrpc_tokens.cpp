// Login, logout and the bearer token, and the two files under ROOT_PATH.
//
// Token requests go to "<base>login" as JSON and time out after 10 seconds,
// so a service that never answers cannot hang every operation; a time-out
// changes nothing. The auth and notice files are replaced whole and are
// readable by their owner alone, and a login changes the client only once
// they are written: a failed write leaves the earlier login in force.
#include <pybind11/pybind11.h>

#include <optional>
#include <string>

#include "qv/atomic_file.hpp"
#include "qv/function_wrapper.hpp"
#include "qv/names.hpp"
#include "qv/private_file.hpp"
#include "qv/python.hpp"
#include "tvrpc_parts.hpp"

namespace tvrpc {
namespace {

constexpr int kTokenTimeoutSeconds = 10;
constexpr int kTokenLifetimeSeconds = 7200;

// POSTs `{"passport": passport, "action": action}` to "<base>login" and
// returns the reply read as JSON.
py::object token_request(py::object self, py::object passport, const char* action) {
  py::dict body;
  body["passport"] = passport;
  body["action"] = action;
  py::object url = qv::call_method<"_compose_url">(self, "login");
  py::object reply = globals.get<"requests">().attr("post")(url, py::arg("json") = body,
                                                             py::arg("timeout") = kTokenTimeoutSeconds);
  return qv::call_method<"json">(reply);
}

bool accepted(py::handle reply) { return qv::equals(reply["meta"]["code"], py::int_(200)); }

// The text as the host's `open(path, "w")` would write it.
std::string file_text(py::handle text, const char* what) {
  if (!PyUnicode_Check(text.ptr()))
    qv::raise(PyExc_TypeError, std::string("the data service sent a ") + Py_TYPE(text.ptr())->tp_name +
                                   " where the " + what + " text belongs");
  py::object encoding = qv::lookup("locale", "getpreferredencoding")(false);
  return qv::call_method<"encode">(text, encoding).cast<std::string>();
}

// Writes one of the client's files, creating its folder (ROOT_PATH) first
// when a fresh machine has none.
void write_private(py::handle path, const std::string& content) {
  qv::lookup("os", "makedirs")(qv::lookup("os.path", "dirname")(path), py::arg("exist_ok") = true);
  qv::replace_private_file(qv::fs_encoded(path), content);
}

// The notice of a token reply, when it carries one, as file content.
std::optional<std::string> notice_of(py::handle data) {
  py::object notice = qv::call_method<"get">(data, "notice");
  if (notice.is_none()) return std::nullopt;
  return file_text(notice, "notice");
}

// The cache's clock, read when the cache asks, so a moved clock is seen.
py::object token_clock() { return qv::lookup("time", "monotonic")(); }

}  // namespace

py::object login(py::object self, py::object username, py::object password) {
  py::bytes pickled = qv::lookup("pickle", "dumps")(py::make_tuple(username, password));
  py::object passport = qv::call_method<"decode">(qv::lookup("base64", "b64encode")(pickled), "ascii");
  py::object reply = token_request(self, passport, "login");
  if (!accepted(reply)) {
    py::object data = qv::call_method<"get">(reply, "data");
    raise_api_error(qv::is_true(data) ? data : py::object(reply["meta"]["message"]));
  }
  py::object data = reply["data"];
  py::object token = data["token"];
  const std::string token_text = file_text(token, "token");
  const std::optional<std::string> notice = notice_of(data);

  write_private(qv::get<"_token_file">(self), token_text);
  if (notice) write_private(qv::get<"_notice_file">(self), *notice);
  // Committed: the new login is in force, and a bearer token cached under
  // the earlier one is dropped so the next operation runs under this one.
  qv::set<"_refresh_token">(self, token);
  qv::call_method<"cache_clear">(qv::get<"_get_token">(py::type::of(self)));
  return py::bool_(true);
}

py::object logout(py::object self) {
  qv::call_method<"cache_clear">(qv::get<"_get_token">(py::type::of(self)));
  qv::set<"_refresh_token">(self, py::none());
  py::object token_file = qv::get<"_token_file">(self);
  if (!qv::is_true(qv::lookup("os.path", "exists")(token_file))) return py::bool_(false);
  qv::lookup("os", "remove")(token_file);
  return py::none();
}

py::object get_token(py::object self) {
  py::object refresh_token = qv::get<"_refresh_token">(self);
  if (refresh_token.is_none()) raise_api_error(py::str("账号未登录, 请先登录!"));
  py::object reply = token_request(self, refresh_token, "refresh");
  if (!accepted(reply)) raise_api_error(py::str("账号认证失败, 请重新登录!"));
  py::object data = reply["data"];
  py::object token = data["token"];
  // The notice is written before the client changes, so a failed write
  // leaves the refresh token as it was and caches nothing.
  if (const std::optional<std::string> notice = notice_of(data)) write_private(qv::get<"_notice_file">(self), *notice);
  qv::set<"_refresh_token">(self, token);
  return token;
}

py::object cached_get_token() {
  py::object raw = qv::make_function(py::cpp_function(&get_token, py::arg("self")),
                                     {"_get_token", "APIClient._get_token", kModule});
  py::object clock = qv::make_function(py::cpp_function(&token_clock), {"token_clock", "", kModule});
  py::object cache = globals.get<"ttl_cache">()(py::arg("maxsize") = 1, py::arg("ttl") = kTokenLifetimeSeconds,
                                                py::arg("timer") = clock);
  return cache(raw);
}

}  // namespace tvrpc
