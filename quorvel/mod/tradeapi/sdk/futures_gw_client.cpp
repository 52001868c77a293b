// quorvel.mod.tradeapi.sdk.futures_gw_client: the transport of one futures
// account at its broker's gateway.
//
// `GatewayClient` keeps the account's credentials (the trading password only
// in DES-protected form), finds the broker's gateway site in the published
// broker and site lists, logs the account in when the SDK base asks for a
// session, and routes every later call by the three login values: investor
// key, channel key and service type.
#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>

#include "qv/class_builder.hpp"
#include "qv/exception_flow.hpp"
#include "qv/host_internals.hpp"
#include "qv/module.hpp"
#include "qv/module_globals.hpp"
#include "qv/names.hpp"
#include "qv/python.hpp"

namespace {

namespace py = pybind11;

qv::ModuleGlobals globals;

// The trading password travels DES-protected under this fixed key.
const char* const kPasswordKey = "%^&57Qzk";
const char* const kProgramWord = "quorvel";
// Seconds to wait for either published list before giving up.
constexpr int kListTimeout = 10;
// How close the user's broker name must be to a published name. A looser
// bound would let a mistyped name pick another broker and send it the
// account's credentials.
constexpr double kMatchCutoff = 0.6;
const char* const kNoSite = "该券商无可用站点!";
const char* const kNoAnswer = "请求超时: {}, {} 秒内未收到应答";
// Seconds any one wait for the gateway may take (connecting, sending, each
// receive), as the terminal session bounds its requests.
constexpr int kRequestTimeout = 60;

py::object builtin(const char* name) { return qv::lookup("builtins", name); }

py::object format(const char* templ, py::handle a) { return py::str(templ).attr("format")(a); }

py::object add(py::handle a, py::handle b) { return qv::checked(PyNumber_Add(a.ptr(), b.ptr())); }

py::object slice(py::handle text, Py_ssize_t begin, Py_ssize_t end) {
  return qv::checked(PySequence_GetSlice(text.ptr(), begin, end));
}

// The host's `a != b` (pybind11's `!=` is `not a == b`, another question for
// a type whose `__ne__` is its own).
bool not_equal(py::handle a, py::handle b) {
  return qv::checked_status(PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_NE)) == 1;
}

// Error texts are UTF-8; one that is not still reads, with U+FFFD where it breaks.
py::object error_text(py::handle meta) { return qv::get<"error_text">(meta).attr("decode")("utf-8", "replace"); }

py::object http_get(py::handle url) {
  return globals.get<"requests">().attr("get")(url, py::arg("timeout") = kListTimeout);
}

// ---- site selection ------------------------------------------------------------------------------

// The broker list by "qsname", fetched once per process. A failed fetch
// (status, transport, parse) stores nothing; an empty list is stored but the
// next call fetches again. Elements without a name are left out: no user
// name could ever match them.
py::object get_qs_info(py::object cls) {
  py::object cached = py::getattr(cls, "_qs_info");
  if (qv::is_true(cached)) return cached;
  py::object response = http_get(py::getattr(cls, "qs_info_url"));
  qv::call_method<"raise_for_status">(response);
  py::object text = qv::get<"content">(response).attr("decode")("utf-8");
  py::object root = globals.get<"ElementTree">().attr("fromstring")(text);
  py::object dict_type = builtin("dict");
  py::dict brokers;
  py::str name_key("qsname");
  for (py::handle child : root) {
    py::object record = dict_type(qv::get<"attrib">(child));
    if (qv::checked_status(PySequence_Contains(record.ptr(), name_key.ptr())) == 0) continue;
    brokers[py::object(record[name_key])] = record;
  }
  py::setattr(cls, "_qs_info", brokers);
  return py::getattr(cls, "_qs_info");
}

// The sites of one broker, in the reply's order.
py::object get_qs_site(py::object cls, py::object qsid) {
  py::object url = py::getattr(cls, "qs_site_url").attr("format")(qsid);
  py::object reply = globals.get<"json">().attr("loads")(qv::get<"content">(http_get(url)));
  py::object code = reply[py::str("code")];
  if (qv::equals(code, py::int_(0))) {
    py::object data = reply[py::str("data")];
    if (qv::is_true(data)) {
      py::object first = data[py::int_(0)];
      py::list sites;
      for (py::handle value : first.attr("values")())
        if (PyList_Check(value.ptr())) sites.attr("extend")(value);
      return sites;
    }
  }
  qv::raise(PyExc_ValueError, kNoSite);
}

// The broker record most like `broker_id` and one of its sites at random.
py::object select_site_auto(py::object cls, py::object broker_id) {
  py::object brokers = qv::call_method<"get_qs_info">(cls);
  py::object names = builtin("list")(brokers);
  py::object matches = globals.get<"difflib">().attr("get_close_matches")(
      broker_id, names, py::arg("n") = 1, py::arg("cutoff") = kMatchCutoff);
  if (!qv::is_true(matches)) qv::raise(PyExc_ValueError, py::str(format("未匹配到支持的券商: {}", broker_id)));
  py::object record = brokers[py::object(matches[py::int_(0)])];
  py::object sites = qv::call_method<"get_qs_site">(cls, py::object(record[py::str("qsid")]));
  if (!qv::is_true(sites)) qv::raise(PyExc_ValueError, kNoSite);
  py::object site = globals.get<"random">().attr("choice")(sites);
  py::dict chosen;
  chosen["ip"] = site[py::str("ip")];
  chosen["port"] = qv::to_int(site[py::str("port")]);
  return py::make_tuple(record, chosen);
}

// The machine description sent at login.
py::object get_system_info(py::object /*cls*/) {
  py::object collected = globals.get<"datacollect">().attr("get_system_info")();
  py::object collect_info = globals.get<"EncryptionBase64">().attr("encode")(collected).attr("decode")();
  const auto node = py::cast<std::uint64_t>(globals.get<"uuid">().attr("getnode")());
  std::string mac;
  static const char digits[] = "0123456789abcdef";
  for (int shift = 40; shift >= 0; shift -= 8) {
    const unsigned byte = static_cast<unsigned>((node >> shift) & 0xff);
    if (!mac.empty()) mac += ':';
    mac += digits[byte >> 4];
    mac += digits[byte & 0xf];
  }
  py::object os_text = globals.get<"platform">().attr("platform")();
  py::dict info;
  info["collect_info"] = collect_info;
  info["client_info"] =
      py::str("mac={}|osv={}|clientver={}").attr("format")(mac, os_text, globals.get<"__version__">());
  return info;
}

// ---- the client ----------------------------------------------------------------------------------

void init(py::object self, py::object broker_id, py::object account_id, py::object password) {
  qv::set<"broker_id">(self, broker_id);
  qv::set<"account_id">(self, account_id);
  py::object protected_password =
      globals.get<"EncryptionDesBase64">().attr("encode")(password.attr("encode")("utf-8"), kPasswordKey);
  protected_password = protected_password.attr("decode")();
  qv::set<"password">(self, protected_password);
  qv::set<"logger">(self, globals.get<"system_log">());
  qv::set<"system_info">(self, qv::call_method<"get_system_info">(self));
  qv::set<"_investor_key">(self, py::int_(0));
  qv::set<"_channel_key">(self, py::str(""));
  qv::set<"_service_type">(self, py::int_(0));
  globals.get<"_GatewayClient">().attr("__init__")(self, py::none(), py::none(), py::none(), protected_password);
}

void close_quietly(py::handle session) {
  if (session.is_none()) return;
  // The login's own error is the one worth reporting.
  try {
    qv::call_method<"close">(session);
  } catch (py::error_already_set&) {
  }
}

// The session's keywords: the site's address and frame magic, then the
// caller's. A repeated name fails as the host fails `f(ip=..., **kwargs)`.
py::dict session_keywords(py::handle session_type, py::handle site, const py::kwargs& kwargs) {
  py::dict keywords;
  keywords["ip"] = site[py::str("ip")];
  keywords["port"] = site[py::str("port")];
  keywords["begin"] = py::bytes("\x0f", 1);
  for (auto item : kwargs) {
    if (keywords.contains(item.first)) {
      py::object function = qv::function_text(session_type);
      qv::raise(PyExc_TypeError, function.cast<std::string>() + " got multiple values for keyword argument '" +
                                     py::str(item.first).cast<std::string>() + "'");
    }
    keywords[item.first] = item.second;
  }
  return keywords;
}

// The login values an investor key gives. Computed whole before any is kept,
// so a key that cannot be routed leaves the client as it was.
struct LoginValues {
  py::object investor_key, channel_key, service_type;
};

LoginValues login_values(py::object investor_key) {
  py::object hundreds = qv::checked(PyNumber_FloorDivide(investor_key.ptr(), py::int_(100).ptr()));
  py::object channel_key = py::str(hundreds);
  py::object exponent = py::int_(slice(channel_key, 1, 3));
  return {investor_key, channel_key, qv::checked(PyNumber_Power(py::int_(2).ptr(), exponent.ptr(), Py_None))};
}

py::object make_session(py::object self, py::kwargs kwargs) {
  py::object user_id = globals.get<"get_user_id">()();

  py::object reply = globals.get<"tv_api">().attr("trade_api")(py::arg("atype") = "futures");
  py::object raw = globals.get<"base64">().attr("b16decode")(reply[py::str("data")]);
  py::object record = globals.get<"json">().attr("loads")(raw.attr("decode")("utf-8"));
  py::object auth_code = record[py::str("auth_code")];
  py::object exp = record[py::str("exp")];

  std::vector<py::object> chosen = qv::unpack(qv::call_method<"select_site_auto">(self, qv::get<"broker_id">(self)), 2);
  py::object qsinfo = chosen[0];
  py::object site = chosen[1];
  qv::set<"qsinfo">(self, qsinfo);
  qv::set<"site">(self, site);

  py::object session_type = globals.get<"GatewaySession">();
  py::dict keywords = session_keywords(session_type, site, kwargs);
  // Every wait of the session (connecting, each send and each receive) is
  // bounded by `request_timeout`, unless the caller's options set it.
  if (!keywords.contains("timeout")) keywords["timeout"] = qv::get<"request_timeout">(self);
  py::object session = session_type(**keywords);
  try {
    qv::call_method<"protocol_comfirm">(session);
    qv::call_method<"protocol_auth">(session);

    py::object key_text = add(add(user_id, exp), globals.get<"__version__">());
    py::object digest = globals.get<"hashlib">().attr("md5")(key_text.attr("encode")("utf-8")).attr("hexdigest")();
    py::object login_key = slice(digest, 8, 16);
    py::object code = globals.get<"EncryptionDesBase64">().attr("decode")(auth_code, login_key);
    session.attr("client_auth")(py::arg("auth_code") = code);
    session.attr("client_login")(user_id, kProgramWord);

    py::dict meta;
    meta["service_name"] = "rpc.account";
    meta["method_name"] = "login";
    py::dict login;
    login["investor_id"] = qv::get<"account_id">(self);
    login["trade_password"] = qv::get<"password">(self);
    login.attr("update")(qv::get<"system_info">(self));
    login["is_auto_confirm"] = true;
    py::dict args;
    args["client_id"] = user_id;
    args["qsid"] = qsinfo[py::str("qsid")];
    args["wtid"] = qsinfo[py::str("wtid")];
    args["login"] = login;
    std::vector<py::object> answer =
        qv::unpack(session.attr("request_json")(py::arg("meta") = meta, py::arg("args") = args), 2);
    py::object reply_meta = answer[0];
    if (not_equal(qv::get<"error_code">(reply_meta), py::int_(0)))
      qv::raise(PyExc_ValueError, py::str(format("登录失败: {}", error_text(reply_meta))));

    py::object investor_key = answer[1][py::str("login")][py::str("investor_key")];
    LoginValues values = login_values(investor_key);
    qv::set<"_investor_key">(self, values.investor_key);
    qv::set<"_channel_key">(self, values.channel_key);
    qv::set<"_service_type">(self, values.service_type);

    globals.get<"user_log">().attr("info")(
        py::str("登录券商[{}]账号[{}]成功").attr("format")(qsinfo[py::str("qsname")], qv::get<"account_id">(self)));
  } catch (py::error_already_set&) {
    close_quietly(session);
    throw;
  }
  return session;
}

py::object make_return(py::object /*self*/, py::object meta, py::object result) {
  py::dict out;
  out["success"] = py::bool_(qv::equals(qv::get<"error_code">(meta), py::int_(0)));
  out["msg"] = error_text(meta);
  out["result"] = result;
  return out;
}

py::object call_rpc(py::object self, py::object method_name, py::object args, py::object stream,
                    py::object service_name) {
  py::dict call_args;
  call_args["investor_key"] = qv::get<"_investor_key">(self);
  call_args.attr("update")(args);
  try {
    return self.attr("call_rpc_json")(service_name, method_name, call_args, py::arg("stream") = stream,
                                      py::arg("channel_key") = qv::get<"_channel_key">(self),
                                      py::arg("service_type") = qv::get<"_service_type">(self));
  } catch (py::error_already_set& error) {
    if (!error.matches(PyExc_TimeoutError)) throw;
    // The gateway may still answer, and its late answer would be read as the
    // next call's: the session cannot be used again, so it is closed.
    close_quietly(qv::getattr_or(self, "session", py::none()));
    py::object text = py::str(kNoAnswer).attr("format")(method_name, qv::get<"request_timeout">(self));
    qv::raise_from(PyExc_TimeoutError, text.cast<std::string>(), error);
  }
}

}  // namespace

QV_MODULE(futures_gw_client, m) {
  for (const char* name : {"json", "base64", "hashlib", "random", "uuid", "platform", "difflib", "requests"})
    m.attr(name) = py::module_::import(name);
  qv::import_from(m, "xml.etree", "ElementTree");
  qv::import_from(m, "quorvel", "__version__");
  qv::import_from(m, "quorvel.utils.logger", "system_log");
  qv::import_from(m, "quorvel.utils.logger", "user_log");
  qv::import_from(m, "quorvel.mod.talvo.utils.paths", "get_user_id");
  qv::import_from(m, "quorvel.mod.talvo.utils.tvrpc", "tv_api");
  m.attr("datacollect") = py::module_::import("quorvel.mod.tradeapi.ctp.datacollect");
  qv::import_from(m, "quorvel.mod.tradeapi.sdk.common.encryption", "EncryptionBase64");
  qv::import_from(m, "quorvel.mod.tradeapi.sdk.common.encryption", "EncryptionDesBase64");
  py::object base = qv::import_from(m, "quorvel.mod.tradeapi.sdk.client", "GatewayClient", "_GatewayClient");
  qv::import_from(m, "quorvel.mod.tradeapi.sdk.client", "GatewaySession");
  globals.bind(m);

  qv::ClassBuilder(m, "GatewayClient", py::make_tuple(base))
      .attr("_qs_info", py::dict())
      .attr("request_timeout", py::int_(kRequestTimeout))
      .attr("qs_info_url", py::str("https://brokers.quorvel.example/futures/ctp_address.xml"))
      .attr("qs_site_url",
            py::str("https://futgw.quorvel.example/futgwapi/api/trade/v1/trade/gateway/config?qsidList={}"))
      .def("__init__", &init, py::arg("self"), py::arg("broker_id"), py::arg("account_id"), py::arg("password"))
      .def_classmethod("get_qs_info", &get_qs_info, py::arg("cls"))
      .def_classmethod("get_qs_site", &get_qs_site, py::arg("cls"), py::arg("qsid"))
      .def_classmethod("select_site_auto", &select_site_auto, py::arg("cls"), py::arg("broker_id"))
      .def_classmethod("get_system_info", &get_system_info, py::arg("cls"))
      .def("_make_session", &make_session, py::arg("self"))
      .def("make_return", &make_return, py::arg("self"), py::arg("meta"), py::arg("result"))
      .def("call_rpc", &call_rpc, py::arg("self"), py::arg("method_name"), py::arg("args") = py::dict(),
           py::arg("stream") = false, py::arg("service_name") = "rpc.trader.futures")
      .finish();
}
