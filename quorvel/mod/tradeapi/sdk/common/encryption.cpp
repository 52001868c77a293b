// quorvel.mod.tradeapi.sdk.common.encryption: the message codecs of the
// gateway SDK (identity, Base64, RSA + Base64, DES + Base64) and their table.
//
// Codecs are classes used as namespaces: their operations are static methods.
// The ciphers come from the cipher library, looked up in the module's globals
// at each call; the byte work around them (Base64 text, the DES padding) is
// plain C++ in encryption_bytes.hpp.
//
// The DES padding is taken off as the gateway has always done it, from the
// last byte alone, without checking the bytes it drops: the peers that send
// these values rely on that reading. Likewise an RSA block whose padding does
// not check out decodes to the text "ERROR" rather than raising.
#include <pybind11/pybind11.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "qv/arguments.hpp"
#include "qv/class_builder.hpp"
#include "qv/function_wrapper.hpp"
#include "qv/module.hpp"
#include "qv/module_globals.hpp"
#include "qv/names.hpp"
#include "qv/python.hpp"

#include "byte_input.hpp"
#include "encryption_bytes.hpp"

namespace py = pybind11;
using qv::codec::ByteInput;

namespace {

qv::ModuleGlobals globals;
size_t des_block_size = 8;  // DES.block_size, read at import

// base64.b64encode(value): any bytes-like value, text refused.
py::bytes base64_encode(py::handle value) {
  ByteInput input(value);
  return qv::codec::to_bytes(qv::codec::base64_encode(input.bytes()));
}

// base64.b64decode(value) without validation: ASCII text or a bytes-like value.
py::bytes base64_decode(py::handle value) {
  std::string text;
  if (PyUnicode_Check(value.ptr())) {
    py::object ascii;
    try {
      ascii = qv::checked(PyUnicode_AsASCIIString(value.ptr()));
    } catch (py::error_already_set& error) {
      if (!error.matches(PyExc_UnicodeEncodeError)) throw;
      qv::raise(PyExc_ValueError, "string argument should contain only ASCII characters");
    }
    text = std::string(py::reinterpret_borrow<py::bytes>(ascii));
  } else if (qv::codec::is_bytes_like(value)) {
    text = std::string(ByteInput(value).bytes());
  } else {
    qv::raise(PyExc_TypeError, "argument should be a bytes-like object or ASCII string, not '" +
                                   std::string(Py_TYPE(value.ptr())->tp_name) + "'");
  }
  qv::codec::Base64Decoded decoded = qv::codec::base64_decode(text);
  switch (decoded.error) {
    case qv::codec::Base64Error::none:
      break;
    case qv::codec::Base64Error::lone_character:
      qv::raise(qv::lookup("binascii", "Error"),
                "Invalid base64-encoded string: number of data characters (" +
                    std::to_string(decoded.data_characters) + ") cannot be 1 more than a multiple of 4");
    case qv::codec::Base64Error::incorrect_padding:
      qv::raise(qv::lookup("binascii", "Error"), "Incorrect padding");
  }
  return qv::codec::to_bytes(decoded.bytes);
}

// The cipher cached under `key` in the class's `key_store`, built by `build`
// on the first use of that key. A build that fails stores nothing.
template <typename Build>
py::object cached_cipher(const char* class_name, py::handle key, Build&& build) {
  py::object store = qv::get<"key_store">(globals(class_name));
  if (!store.contains(key)) store[key] = build();
  return store[key];
}

py::object rsa_cipher(py::handle key) {
  return cached_cipher("EncryptionRsaBase64", key, [&] {
    py::object rsa_key = qv::call_method<"importKey">(globals.get<"RSA">(), key);
    return qv::call_method<"new">(globals.get<"PKCS1_v1_5">(), rsa_key);
  });
}

py::object des_cipher(py::handle token) {
  return cached_cipher("EncryptionDesBase64", token, [&] {
    py::object des = globals.get<"DES">();
    py::object key = qv::call_method<"encode">(token, "utf-8");
    return qv::call_method<"new">(des, key, qv::get<"MODE_ECB">(des));
  });
}

// `code + padding` as the host adds them: bytes and bytearray take it, text
// and anything else raise the host's TypeError.
py::object des_padded(py::handle code) {
  if (PyUnicode_Check(code.ptr())) qv::raise(PyExc_TypeError, "can only concatenate str (not \"bytes\") to str");
  bool is_bytearray = PyByteArray_Check(code.ptr());
  if (!PyBytes_Check(code.ptr()) && !is_bytearray)
    qv::raise(PyExc_TypeError, "unsupported operand type(s) for +: '" + std::string(Py_TYPE(code.ptr())->tp_name) +
                                   "' and 'bytes'");
  std::string padded = qv::codec::pkcs5_pad(ByteInput(code).bytes(), des_block_size);
  if (is_bytearray)
    return qv::checked(PyByteArray_FromStringAndSize(padded.data(), Py_ssize_t(padded.size())));
  return qv::codec::to_bytes(padded);
}

py::object des_encode(py::object code, py::object token) {
  py::object cipher = des_cipher(token);
  py::object padded = des_padded(code);
  return base64_encode(qv::call_method<"encrypt">(cipher, padded));
}

py::object des_decode(py::object code, py::object token) {
  if (!qv::is_true(code)) return code;
  py::object cipher = des_cipher(token);
  py::bytes raw = base64_decode(code);
  py::object decrypted = qv::call_method<"decrypt">(cipher, raw);
  ByteInput plain(decrypted);
  std::string_view bytes = plain.bytes();
  if (bytes.empty()) qv::raise(PyExc_IndexError, "index out of range");
  return qv::codec::to_bytes(bytes.substr(0, qv::codec::unpadded_length(bytes)));
}

py::object rsa_encode(py::object data, py::object pub_key) {
  py::object cipher = rsa_cipher(pub_key);
  return base64_encode(qv::call_method<"encrypt">(cipher, data));
}

py::object rsa_decode(py::object data, py::object pri_key) {
  py::object cipher = rsa_cipher(pri_key);
  py::bytes raw = base64_decode(data);
  // A failed padding check gives the text "ERROR". The cipher library
  // returns a text sentinel as empty bytes, so it is handed a fresh random
  // byte sentinel, which no genuine plaintext equals, and that one is turned
  // into the text.
  py::object sentinel = qv::lookup("os", "urandom")(16);
  py::object plain = qv::call_method<"decrypt">(cipher, raw, sentinel);
  if (qv::equals(plain, sentinel)) return py::str("ERROR");
  return plain;
}

// The value `s` of an operation declared `(s, *args)`: the further positional
// values are taken and ignored, as the identity and Base64 codecs do so that
// every codec can be called as `encode(value, key)`.
py::object first_value(const char* qualname, const py::args& args, const py::kwargs& kwargs) {
  py::tuple head = args.size() > 0 ? py::tuple(args[py::slice(0, 1, 1)]) : py::tuple();
  return qv::bind_arguments(qualname, {{"s"}}, py::args(head), kwargs)[0];
}

// A static operation `(s, *args)` of the codec `owner`, reading as a Python
// function of that class.
py::object value_operation(const char* owner, const char* name, std::function<py::object(py::object)> body) {
  std::string qualname = std::string(owner) + "." + name;
  py::object function = qv::make_function_wrapper(
      [qualname, body = std::move(body)](py::args args, py::kwargs kwargs) {
        return body(first_value(qualname.c_str(), args, kwargs));
      },
      {name, qualname, "quorvel.mod.tradeapi.sdk.common.encryption", py::none(), py::object(),
       qv::ShownParameters{{"s"}, {"args", qv::ShownParameter::Kind::var_positional}}});
  return qv::lookup("builtins", "staticmethod")(function);
}

py::object encryption_factory(py::object encryption_type) {
  return globals.get<"support_encryption">()[encryption_type];
}

}  // namespace

QV_MODULE(encryption, m) {
  // The imports, in the order the module has always made them.
  m.attr("base64") = py::module_::import("base64");
  // `from Crypto.PublicKey import RSA` and the like: the names are submodules.
  m.attr("RSA") = py::module_::import("Crypto.PublicKey.RSA");
  m.attr("PKCS1_v1_5") = py::module_::import("Crypto.Cipher.PKCS1_v1_5");
  py::object des = py::module_::import("Crypto.Cipher.DES");
  m.attr("DES") = des;
  py::object encryption_type = qv::import_from(m, "quorvel.mod.tradeapi.sdk.common.enums", "EncryptionType");
  globals.bind(m);

  py::object object = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyBaseObject_Type));

  py::object normal = qv::ClassBuilder(m, "EncryptionNormal", object)
                          .attr("encode", value_operation("EncryptionNormal", "encode", [](py::object s) { return s; }))
                          .attr("decode", value_operation("EncryptionNormal", "decode", [](py::object s) { return s; }))
                          .finish();

  py::object base64 =
      qv::ClassBuilder(m, "EncryptionBase64", object)
          .attr("encode", value_operation("EncryptionBase64", "encode",
                                          [](py::object s) -> py::object { return base64_encode(s); }))
          .attr("decode", value_operation("EncryptionBase64", "decode",
                                          [](py::object s) -> py::object { return base64_decode(s); }))
          .finish();

  py::object rsa = qv::ClassBuilder(m, "EncryptionRsaBase64", object)
                       .attr("key_store", py::dict())
                       .def_staticmethod("encode", &rsa_encode, py::arg("data"), py::arg("pub_key"))
                       .def_staticmethod("decode", &rsa_decode, py::arg("data"), py::arg("pri_key"))
                       .finish();

  py::object block_size = qv::get<"block_size">(des);
  des_block_size = py::cast<size_t>(block_size);
  py::object des_codec = qv::ClassBuilder(m, "EncryptionDesBase64", object)
                             .attr("key_store", py::dict())
                             .attr("_block_size", block_size)
                             .def_staticmethod("encode", &des_encode, py::arg("code"), py::arg("token"))
                             .def_staticmethod("decode", &des_decode, py::arg("code"), py::arg("token"))
                             .finish();

  py::dict table;
  table[qv::get<"Normal">(encryption_type)] = normal;
  table[qv::get<"Base64">(encryption_type)] = base64;
  table[qv::get<"RsaBase64">(encryption_type)] = rsa;
  table[qv::get<"DesBase64">(encryption_type)] = des_codec;
  m.attr("support_encryption") = table;

  qv::def_function(m, "encryption_factory", &encryption_factory, {{"encryption_type"}});
}
