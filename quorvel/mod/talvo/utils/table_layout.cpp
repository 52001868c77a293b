#include "table_layout.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "qv/atomic_file.hpp"
#include "qv/host_internals.hpp"
#include "qv/names.hpp"
#include "qv/ordinary_error.hpp"
#include "qv/python.hpp"

namespace table_layout {
namespace {

// Metadata files are a few hundred bytes; a table of named columns lists its
// column names in one. Anything far larger is not metadata.
constexpr size_t kMaxMetaBytes = size_t(1) << 20;
constexpr size_t kMaxColumns = 4096;
constexpr Py_ssize_t kMaxDimensions = 32;

std::uint32_t le32(const char* p) {
  const auto* b = reinterpret_cast<const unsigned char*>(p);
  return std::uint32_t(b[0]) | std::uint32_t(b[1]) << 8 | std::uint32_t(b[2]) << 16 | std::uint32_t(b[3]) << 24;
}

// An open file descriptor, closed however the read ends.
struct Fd {
  int fd;
  explicit Fd(const std::string& path) : fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

// Reads exactly `size` bytes at `offset`; an empty text on success.
std::string read_at(int fd, char* into, size_t size, std::uint64_t offset) {
  size_t done = 0;
  while (done < size) {
    const ssize_t got = ::pread(fd, into + done, size - done, static_cast<off_t>(offset + done));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::strerror(errno);
    if (got == 0) return "file ends early";
    done += static_cast<size_t>(got);
  }
  return {};
}

std::string size_text(std::uint64_t n) { return std::to_string(n); }

// Reads chunk file `path`: its head is checked against its size, then only its
// blosc buffer is read (into `buffer` when one is given).
std::string checked_chunk(const std::string& path, size_t expected, std::unique_ptr<RawBuffer>* buffer,
                          size_t& compressed) {
  Fd file(path);
  if (file.fd < 0) return std::strerror(errno);
  struct stat st;
  if (::fstat(file.fd, &st) != 0) return std::strerror(errno);
  if (!S_ISREG(st.st_mode)) return "not a regular file";
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size < kChunkHead) return "has " + size_text(size) + " bytes, less than a chunk header";
  char head[kChunkHead];
  std::string error = read_at(file.fd, head, kChunkHead, 0);
  if (!error.empty()) return error;
  error = check_chunk_head(head, size, expected, compressed);
  if (!error.empty() || !buffer) return error;
  *buffer = std::make_unique<RawBuffer>(compressed);
  return read_at(file.fd, (*buffer)->data, compressed, kContainerHeader);
}

// ---- metadata -------------------------------------------------------------

bool is_dir(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// The JSON of metadata file `path` (`name` for messages), read with a bound;
// an empty object and the reason when it cannot be read.
py::object read_json(const std::string& path, const std::string& name, std::string& why) {
  Fd file(path);
  struct stat st;
  if (file.fd < 0 || ::fstat(file.fd, &st) != 0) {
    why = name + ": " + std::strerror(errno);
    return {};
  }
  if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > kMaxMetaBytes) {
    why = name + ": not a metadata file (" + size_text(static_cast<std::uint64_t>(st.st_size)) + " bytes)";
    return {};
  }
  std::string content(static_cast<size_t>(st.st_size), '\0');
  why = read_at(file.fd, content.data(), content.size(), 0);
  if (!why.empty()) {
    why = name + ": " + why;
    return {};
  }
  try {
    return qv::lookup("json", "loads")(py::bytes(content));
  } catch (py::error_already_set& e) {
    if (!qv::is_ordinary(e)) throw;
    why = name + ": not readable JSON (" + py::str(e.value()).cast<std::string>() + ")";
    return {};
  }
}

py::object item(const py::object& mapping, const char* key) {
  if (!PyDict_Check(mapping.ptr())) return {};
  PyObject* found = PyDict_GetItemWithError(mapping.ptr(), qv::interned(key).ptr());
  if (!found && PyErr_Occurred()) throw py::error_already_set();  // by hand: null alone is a missing key
  return found ? py::reinterpret_borrow<py::object>(found) : py::object();
}

// A plain whole number (not a bool) within 64 bits, else false.
bool whole(const py::object& value, std::int64_t& out) {
  if (!value || !PyLong_CheckExact(value.ptr())) return false;
  int overflow = 0;
  out = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
  if (out == -1 && PyErr_Occurred()) throw py::error_already_set();  // by hand: -1 is also a value
  return !overflow;
}

// A value as the file gave it, cut short: a message never carries a whole file.
std::string shown(const py::object& value) {
  if (!value) return "nothing";
  std::string text = py::repr(value).cast<std::string>();
  if (text.size() > 80) text = text.substr(0, 77) + "...";
  return text;
}

bool multiply(std::uint64_t a, std::uint64_t b, std::uint64_t& out) { return !__builtin_mul_overflow(a, b, &out); }

// Why the one-array table in directory `dir` cannot be opened safely; with
// `every_chunk`, also why one of its full chunks cannot be read safely.
std::string check_array(const std::string& dir, bool every_chunk) {
  std::string why;
  py::object sizes = read_json(dir + "/meta/sizes", "meta/sizes", why);
  if (!why.empty()) return why;
  py::object shape = item(sizes, "shape");
  if (!shape || !PyList_Check(shape.ptr()) || PyList_GET_SIZE(shape.ptr()) == 0)
    return "meta/sizes: shape " + shown(shape) + " is not a list of dimensions";
  if (PyList_GET_SIZE(shape.ptr()) > kMaxDimensions)
    return "meta/sizes: shape has " + std::to_string(PyList_GET_SIZE(shape.ptr())) + " dimensions";
  std::vector<std::uint64_t> dims;
  for (py::handle dim : shape) {
    std::int64_t n = 0;
    if (!whole(py::reinterpret_borrow<py::object>(dim), n) || n < 0)
      return "meta/sizes: shape " + shown(shape) + " holds " + shown(py::reinterpret_borrow<py::object>(dim)) +
             ", not a row or column count";
    dims.push_back(static_cast<std::uint64_t>(n));
  }

  py::object storage = read_json(dir + "/meta/storage", "meta/storage", why);
  if (!why.empty()) return why;
  std::int64_t chunklen = 0;
  py::object chunklen_value = item(storage, "chunklen");
  if (!whole(chunklen_value, chunklen) || chunklen <= 0)
    return "meta/storage: chunklen " + shown(chunklen_value) + " is not a positive row count";
  py::object dtype_text = item(storage, "dtype");
  if (!dtype_text || !PyUnicode_Check(dtype_text.ptr()))
    return "meta/storage: dtype " + shown(dtype_text) + " is not a type name";
  py::object dtype;
  try {
    dtype = qv::lookup("numpy", "dtype")(dtype_text);
  } catch (py::error_already_set& e) {
    if (!qv::is_ordinary(e)) throw;
    return "meta/storage: dtype " + shown(dtype_text) + " is not a type (" + py::str(e.value()).cast<std::string>() +
           ")";
  }
  // Cells of Python objects are unpickled by the library: running whatever the file says.
  if (qv::is_true(dtype.attr("hasobject")))
    return "meta/storage: dtype " + shown(dtype_text) + " holds Python objects";
  std::int64_t itemsize = 0;
  if (!whole(dtype.attr("itemsize"), itemsize) || itemsize <= 0)
    return "meta/storage: dtype " + shown(dtype_text) + " has no size";

  // One row: the item times the other dimensions; one chunk: chunklen rows.
  std::uint64_t row_bytes = static_cast<std::uint64_t>(itemsize), chunk_bytes = 0, table_bytes = 0;
  for (size_t i = 1; i < dims.size(); ++i)
    if (!multiply(row_bytes, dims[i], row_bytes)) return "meta/sizes: shape " + shown(shape) + " is too large";
  if (row_bytes == 0) return "meta/sizes: shape " + shown(shape) + " gives rows of no bytes";
  if (!multiply(row_bytes, static_cast<std::uint64_t>(chunklen), chunk_bytes) || chunk_bytes > kMaxChunkBytes)
    return "meta/storage: chunklen " + shown(chunklen_value) + " makes chunks larger than " +
           size_text(kMaxChunkBytes) + " bytes";
  if (!multiply(row_bytes, dims[0], table_bytes) || table_bytes > static_cast<std::uint64_t>(INT64_MAX))
    return "meta/sizes: shape " + shown(shape) + " is too large";

  // Each full chunk file's header against its size and the metadata: a
  // table handed on unread is read by the library alone, which trusts both.
  // Named by its whole path, as the chunk reader names a chunk it refuses.
  const std::uint64_t full_chunks = dims[0] / static_cast<std::uint64_t>(chunklen);
  for (std::uint64_t i = 0; every_chunk && i < full_chunks; ++i) {
    const std::string chunk = dir + "/data/__" + std::to_string(i) + ".blp";
    size_t compressed = 0;
    why = checked_chunk(chunk, static_cast<size_t>(chunk_bytes), nullptr, compressed);
    if (!why.empty()) return "chunk file " + chunk + ": " + why;
  }
  // The rows past the last full chunk are decompressed when the table is opened.
  const std::uint64_t leftover = dims[0] % static_cast<std::uint64_t>(chunklen);
  if (leftover) {
    const std::string chunk = "data/__" + std::to_string(full_chunks) + ".blp";
    size_t compressed = 0;
    why = checked_chunk(dir + "/" + chunk, static_cast<size_t>(leftover * row_bytes), nullptr, compressed);
    if (!why.empty()) return "chunk file " + chunk + ": " + why;
  }
  return {};
}

// A column name of a table of named columns: one directory inside the table,
// a text that UTF-8 can write (no lone surrogate).
bool plain_name(const py::handle& name) {
  if (!PyUnicode_Check(name.ptr())) return false;
  const Py_ssize_t length = PyUnicode_GET_LENGTH(name.ptr());
  bool dots_only = true;
  for (Py_ssize_t i = 0; i < length; ++i) {
    const Py_UCS4 c = PyUnicode_READ_CHAR(name.ptr(), i);
    if (c == '/' || c == 0 || (c >= 0xD800 && c <= 0xDFFF)) return false;
    dots_only = dots_only && c == '.';
  }
  return length > 0 && !(dots_only && length <= 2);
}

}  // namespace

RawBuffer::RawBuffer(size_t size) : data(static_cast<char*>(PyMem_RawMalloc(size ? size : 1))) {
  if (!data) throw std::bad_alloc();
}
RawBuffer::~RawBuffer() { PyMem_RawFree(data); }

std::string check_chunk_head(const char* head, std::uint64_t file_size, size_t expected, size_t& compressed) {
  if (std::memcmp(head, "blpk", 4) != 0) return "not a chunk file (no container header)";
  const char* blosc = head + kContainerHeader;
  const size_t holds = le32(blosc + 4);
  compressed = le32(blosc + 12);
  if (holds != expected)
    return "holds " + size_text(holds) + " bytes where the table's metadata says " + size_text(expected);
  if (compressed < kBloscHeader || compressed > expected + kBloscOverhead)
    return "its header says " + size_text(compressed) + " compressed bytes for " + size_text(expected);
  if (file_size != kContainerHeader + compressed)
    return "has " + size_text(file_size) + " bytes where its header says " +
           size_text(kContainerHeader + compressed);
  return {};
}

std::string read_chunk_buffer(const std::string& path, size_t expected, std::unique_ptr<RawBuffer>& buffer,
                              size_t& compressed) {
  return checked_chunk(path, expected, &buffer, compressed);
}

std::string check_table(const py::object& rootdir, bool every_chunk) {
  // A text, bytes or a path object, as `open` takes it; anything else gets the library's own error. What a path
  // object's own `__fspath__` raises (an interrupt, a failure of its own) reaches the caller.
  PyObject* given = rootdir.ptr();
  if (!PyUnicode_Check(given) && !PyBytes_Check(given) && !qv::type_lookup(Py_TYPE(given), qv::name<"__fspath__">()))
    return {};
  const std::string root = qv::fs_encoded(rootdir);
  if (root.find('\0') != std::string::npos) return {};
  if (!is_dir(root)) return {};
  const std::string columns_file = root + "/__rootdirs__";
  if (!exists(columns_file)) return check_array(root, every_chunk);
  std::string why;
  py::object listed = read_json(columns_file, "__rootdirs__", why);
  if (!why.empty()) return why;
  py::object names = item(listed, "names");
  if (!names || !PyList_Check(names.ptr()) || static_cast<size_t>(PyList_GET_SIZE(names.ptr())) > kMaxColumns)
    return "__rootdirs__: names " + shown(names) + " is not a list of columns";
  for (py::handle name : names) {
    if (!plain_name(name))
      return "__rootdirs__: " + shown(py::reinterpret_borrow<py::object>(name)) + " is not a column name";
    why = check_array(root + "/" + qv::fs_encoded(name), every_chunk);
    if (!why.empty()) return "column " + py::str(name).cast<std::string>() + ": " + why;
  }
  return {};
}

}  // namespace table_layout
