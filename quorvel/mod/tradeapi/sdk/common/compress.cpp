// quorvel.mod.tradeapi.sdk.common.compress: the compression codecs of the
// gateway SDK (identity, raw snappy, gzip, LZ4 frame) and their table.
//
// Codecs are classes used as namespaces: their operations are static methods.
// The snappy and LZ4 codecs exist only when their libraries import; which
// codecs a process has is fixed when the module is imported.
//
// Decompression hands back at most 256 MiB. Compressed input comes from the
// network and a few bytes can declare gigabytes, which the libraries would try
// to allocate at once, so the size the input declares (and, for LZ4, what its
// blocks can hold) is read first and a message over the limit is refused with
// the library's own error type before anything is decompressed; gzip, which
// declares nothing usable, is inflated a megabyte at a time and stopped at the limit.
#include <pybind11/pybind11.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qv/arguments.hpp"
#include "qv/class_builder.hpp"
#include "qv/module.hpp"
#include "qv/module_globals.hpp"
#include "qv/names.hpp"
#include "qv/python.hpp"

#include "byte_input.hpp"
#include "compress_bytes.hpp"

namespace py = pybind11;
using qv::codec::ByteInput;
using qv::codec::kMaxUncompressed;

namespace {

qv::ModuleGlobals globals;

// Chunks in which gzip data is inflated while its size is watched.
constexpr Py_ssize_t kGzipChunk = Py_ssize_t{1} << 20;

std::string over_limit(const char* what, uint64_t size) {
  return std::string(what) + " " + std::to_string(size) + " uncompressed bytes; at most " +
         std::to_string(kMaxUncompressed) + " are accepted";
}

py::object encoded_if_text(py::object data, py::object encoding) {
  if (PyUnicode_Check(data.ptr())) return qv::call_method<"encode">(data, encoding);
  return data;
}

py::object decoded_if_asked(py::object data, py::object decoding) {
  if (qv::is_true(decoding)) return qv::call_method<"decode">(data, decoding);
  return data;
}

// ---- identity ----

py::object none_compress(py::object data, py::object encoding) { return encoded_if_text(data, encoding); }

py::object none_uncompress(py::object data, py::object decoding) { return decoded_if_asked(data, decoding); }

// ---- snappy ----

py::object snappy_compress(py::object data, py::object encoding) {
  if (!qv::is_true(data)) return data;
  return qv::call_method<"compress">(globals.get<"snappy">(), data);
}

py::object snappy_uncompress(py::object data, py::object encoding) {
  if (!qv::is_true(data)) return data;
  py::object snappy = globals.get<"snappy">();
  // Anything that is not bytes goes to the library, which refuses it.
  if (qv::codec::is_bytes_like(data)) {
    ByteInput input(data);
    std::optional<uint64_t> declared = qv::codec::snappy_declared_length(input.bytes());
    if (!declared)
      qv::raise(qv::get<"UncompressError">(snappy), "snappy data does not start with a valid uncompressed length");
    if (*declared > kMaxUncompressed)
      qv::raise(qv::get<"UncompressError">(snappy), over_limit("snappy data declares", *declared));
  }
  return qv::call_method<"uncompress">(snappy, data);
}

// ---- gzip ----

py::object gzip_compress(py::object data, py::object encoding) {
  return qv::call_method<"compress">(globals.get<"gzip">(), encoded_if_text(data, encoding));
}

py::object gzip_uncompress(py::object data, py::object decoding) {
  // The host's gzip reader over the bytes: concatenated members, the CRC and
  // length checks and its errors are those of its one-shot decompression.
  py::object stream = qv::lookup("io", "BytesIO")(data);
  py::object reader = qv::get<"GzipFile">(globals.get<"gzip">())(py::arg("fileobj") = stream);
  py::list chunks;
  size_t total = 0;
  for (;;) {
    py::object chunk = qv::call_method<"read">(reader, kGzipChunk);
    size_t size = ByteInput(chunk).bytes().size();
    if (size == 0) break;
    if (total + size > kMaxUncompressed)
      qv::raise(qv::get<"BadGzipFile">(globals.get<"gzip">()),
                "gzip data inflates to more than " + std::to_string(kMaxUncompressed) + " bytes, the most accepted");
    total += size;
    chunks.append(chunk);
  }
  py::object out = chunks.size() == 1 ? py::object(chunks[0]) : qv::call_method<"join">(py::bytes(), chunks);
  return decoded_if_asked(out, decoding);
}

// ---- LZ4 frame ----

py::object lz4_frame() { return qv::get<"frame">(globals.get<"lz4">()); }

py::object lz4_compress(py::object data, py::object encoding) {
  return qv::call_method<"compress">(lz4_frame(), encoded_if_text(data, encoding));
}

py::object lz4_uncompress(py::object data, py::object decoding) {
  py::object frame = lz4_frame();
  py::object out;
  std::optional<qv::codec::Lz4FrameSize> size;
  if (qv::codec::is_bytes_like(data)) size = qv::codec::lz4_frame_size(ByteInput(data).bytes());
  if (size && size->is_frame) {
    if (size->declared && *size->declared > kMaxUncompressed)
      qv::raise(PyExc_RuntimeError, over_limit("LZ4 frame declares", *size->declared));
    if (size->block_bound > kMaxUncompressed)
      qv::raise(PyExc_RuntimeError, over_limit("LZ4 frame holds blocks for up to", size->block_bound));
  }
  if (size && size->is_frame && !size->declared) {
    // Without a declared size the library grows its output many times over;
    // one bounded pass into a buffer of the block bound does it exactly.
    py::object context = qv::call_method<"create_decompression_context">(frame);
    py::object result = qv::get<"decompress_chunk">(frame)(
        context, data, py::arg("max_length") = static_cast<unsigned long long>(size->block_bound));
    std::vector<py::object> parts = qv::unpack(result, 3);
    if (!qv::is_true(parts[2])) qv::raise(PyExc_RuntimeError, "Frame incomplete: the LZ4 frame ends before its end mark");
    out = parts[0];
  } else {
    // A declared size (within the limit) is what the library allocates;
    // anything that is not a frame is for the library to refuse.
    out = qv::call_method<"decompress">(frame, data);
  }
  return decoded_if_asked(out, decoding);
}

py::object compress_facory(py::object compress_type) { return globals.get<"support_compress">()[compress_type]; }

// Runs one guarded section of the import: an ImportError anywhere in it
// leaves the codec out; any other error ends the module's import.
template <typename Section>
void guarded(Section&& section) {
  try {
    section();
  } catch (py::error_already_set& error) {
    if (!error.matches(PyExc_ImportError)) throw;
  }
}

}  // namespace

QV_MODULE(compress, m) {
  py::object compress_type = qv::import_from(m, "quorvel.mod.tradeapi.sdk.common.enums", "CompressType");
  globals.bind(m);

  py::object object = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyBaseObject_Type));
  py::object none_codec = qv::ClassBuilder(m, "NoneCompress", object)
                              .def_staticmethod("compress", &none_compress, py::arg("data"),
                                                py::arg("encoding") = py::str("utf-8"))
                              .def_staticmethod("uncompress", &none_uncompress, py::arg("data"),
                                                py::arg("decoding") = py::none())
                              .finish();
  py::dict table;
  table[qv::get<"Normal">(compress_type)] = none_codec;
  m.attr("support_compress") = table;
  py::tuple bases = py::make_tuple(none_codec);

  guarded([&] {
    m.attr("snappy") = py::module_::import("snappy");
    table[qv::get<"Snappy">(compress_type)] =
        qv::ClassBuilder(m, "SnappyCompress", bases)
            .def_staticmethod("compress", &snappy_compress, py::arg("data"), py::arg("encoding") = py::str("utf-8"))
            .def_staticmethod("uncompress", &snappy_uncompress, py::arg("data"),
                              py::arg("encoding") = py::str("utf-8"))
            .finish();
  });

  guarded([&] {
    m.attr("gzip") = py::module_::import("gzip");
    table[qv::get<"Zip">(compress_type)] =
        qv::ClassBuilder(m, "GzipCompress", bases)
            .def_staticmethod("compress", &gzip_compress, py::arg("data"), py::arg("encoding") = py::str("utf-8"))
            .def_staticmethod("uncompress", &gzip_uncompress, py::arg("data"), py::arg("decoding") = py::none())
            .finish();
  });

  guarded([&] {
    py::module_::import("lz4.frame");
    m.attr("lz4") = py::module_::import("lz4");
    table[qv::get<"LZ">(compress_type)] =
        qv::ClassBuilder(m, "Lz4Compress", bases)
            .def_staticmethod("compress", &lz4_compress, py::arg("data"), py::arg("encoding") = py::str("utf-8"))
            .def_staticmethod("uncompress", &lz4_uncompress, py::arg("data"), py::arg("decoding") = py::none())
            .finish();
  });

  qv::def_function(m, "compress_facory", &compress_facory, {{"compress_type"}});
}
