#include "bcolz_rows.hpp"

#include "../utils/table_layout.hpp"
#include "numpy_scalars.hpp"
#include "qv/kept.hpp"
#include "qv/ordinary_error.hpp"
#include "qv/python.hpp"
#include "qv/thread_end.hpp"

#include <blosc.h>
#include <cmath>
#include <cstring>

namespace bcolz_rows {
namespace {

constexpr double kTwo63 = 9223372036854775808.0;

// Decompresses chunk file `path`, which must hold `expected` bytes, into
// `dest`. Its header is checked against its file size and the table's
// metadata before anything past it is read (table_layout.hpp).
std::string decompress_file(const std::string& path, size_t expected, void* dest) {
  std::unique_ptr<table_layout::RawBuffer> content;
  size_t compressed = 0;
  std::string error = table_layout::read_chunk_buffer(path, expected, content, compressed);
  if (!error.empty()) return error;
  const int made = blosc_decompress_ctx(content->data, dest, expected, 1);
  if (made < 0 || static_cast<size_t>(made) != expected)
    return "damaged compressed data (decompression code " + std::to_string(made) + ")";
  return {};
}

bool text_is(py::handle value, const char* expected) {
  // Never fails: a text that is not ASCII is only unequal.
  return PyUnicode_Check(value.ptr()) && PyUnicode_CompareWithASCIIString(value.ptr(), expected) == 0;
}

Py_ssize_t size_of(py::handle value) {
  if (!PyLong_Check(value.ptr())) return -1;
  const Py_ssize_t n = PyLong_AsSsize_t(value.ptr());
  // by hand: -1 is also a value, and a size past Py_ssize_t is only not one this reader takes
  if (n == -1 && PyErr_Occurred()) {
    PyErr_Clear();
    return -1;
  }
  return n;
}

// Whether `obj` is the library's table type. Known by its name first, which
// needs no lookup, so the library is never imported here; an object of that
// name means the library is loaded, and its type is then looked up once and
// kept.
bool is_carray(py::handle obj) {
  if (std::strcmp(Py_TYPE(obj.ptr())->tp_name, "bcolz.carray_ext.carray") != 0) return false;
  const py::object& type = qv::kept_for_process([] { return qv::lookup("bcolz.carray_ext", "carray"); });
  return Py_TYPE(obj.ptr()) == reinterpret_cast<PyTypeObject*>(type.ptr());
}

bool from_int(PyObject* v, Exact& out) {
  int overflow = 0;
  const long long i = PyLong_AsLongLongAndOverflow(v, &overflow);
  // Past 64 bits the host compares it.
  if (overflow) return false;
  if (i == -1 && PyErr_Occurred()) throw py::error_already_set();  // by hand: -1 is also a value
  out.integer = true;
  out.i = i;
  return true;
}

}  // namespace

bool exact_of(py::handle value, Exact& out) {
  PyObject* v = value.ptr();
  if (PyFloat_Check(v)) {  // float and numpy's float64
    out.integer = false;
    out.d = PyFloat_AS_DOUBLE(v);
    return true;
  }
  if (PyLong_Check(v)) return from_int(v, out);
  switch (numpy_scalars::kind_of(value)) {
    case numpy_scalars::Kind::Integer:
      return from_int(qv::checked(PyNumber_Index(v)).ptr(), out);
    case numpy_scalars::Kind::Float:
      out.integer = false;
      out.d = numpy_scalars::float_of(value);
      return true;
    case numpy_scalars::Kind::Other:
      break;
  }
  return false;
}

// An integer and a float are compared through the float's integral part t
// (exact: a float of magnitude 2^52 or more is integral, a smaller one's t
// is exact as a double).
bool less(const Exact& x, double cell) {
  if (!x.integer) return x.d < cell;
  if (std::isnan(cell)) return false;
  if (cell >= kTwo63) return true;
  if (cell < -kTwo63) return false;
  const auto t = static_cast<std::int64_t>(cell);
  if (x.i != t) return x.i < t;
  return static_cast<double>(t) < cell;
}

bool cell_less(double cell, const Exact& x) {
  if (!x.integer) return cell < x.d;
  if (std::isnan(cell)) return false;
  if (cell >= kTwo63) return false;
  if (cell < -kTwo63) return true;
  const auto t = static_cast<std::int64_t>(cell);
  if (t != x.i) return t < x.i;
  return cell < static_cast<double>(t);
}

Chunk::Chunk(Py_ssize_t rows_, Py_ssize_t width) : rows(rows_) {
  data = static_cast<double*>(PyMem_RawMalloc(static_cast<size_t>(rows_ * width) * sizeof(double) + 1));
  if (!data) throw std::bad_alloc();
}
Chunk::~Chunk() { PyMem_RawFree(data); }

std::shared_ptr<Table> Table::of(py::handle obj) {
  if (!is_carray(obj)) return nullptr;
  try {
    if (!text_is(obj.attr("mode"), "r")) return nullptr;
    py::object rootdir = obj.attr("rootdir");
    if (!PyUnicode_Check(rootdir.ptr())) return nullptr;  // in memory: no chunk files
    if (!text_is(py::object(obj.attr("dtype")).attr("str"), "<f8")) return nullptr;
    py::object shape = obj.attr("shape");
    if (!PyTuple_Check(shape.ptr()) || PyTuple_GET_SIZE(shape.ptr()) != 2) return nullptr;
    const Py_ssize_t rows = size_of(PyTuple_GET_ITEM(shape.ptr(), 0));
    const Py_ssize_t width = size_of(PyTuple_GET_ITEM(shape.ptr(), 1));
    const Py_ssize_t chunklen = size_of(obj.attr("chunklen"));
    const Py_ssize_t nleftover = size_of(obj.attr("nleftover"));
    if (rows < 0 || width <= 0 || chunklen <= 0 || nleftover < 0) return nullptr;
    if (chunklen > static_cast<Py_ssize_t>(table_layout::kMaxChunkBytes / sizeof(double)) / width) return nullptr;
    const Py_ssize_t full = rows / chunklen;
    if (nleftover != rows - full * chunklen) return nullptr;
    py::object leftover = obj.attr("leftover_array");
    Py_buffer view;
    qv::checked_status(PyObject_GetBuffer(leftover.ptr(), &view, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT));
    const bool fits = view.itemsize == 8 && view.format && (std::strcmp(view.format, "d") == 0 ||
                                                             std::strcmp(view.format, "<d") == 0) &&
                      view.len >= static_cast<Py_ssize_t>(nleftover * width * 8);
    const double* left = static_cast<const double*>(view.buf);
    PyBuffer_Release(&view);  // the array's memory stays while it is held
    if (!fits) return nullptr;

    std::shared_ptr<Table> table(new Table());
    table->table_ = py::reinterpret_borrow<py::object>(obj);
    table->leftover_object_ = leftover;
    table->leftover_ = left;
    table->data_dir_ = rootdir.cast<std::string>() + "/data";
    table->rows_ = rows;
    table->width_ = width;
    table->chunklen_ = chunklen;
    table->full_ = full;
    table->firsts_.assign(static_cast<size_t>(full), 0.0);
    table->lasts_.assign(static_cast<size_t>(full), 0.0);
    table->known_.assign(static_cast<size_t>(full), 0);
    return table;
  } catch (py::error_already_set& error) {
    if (!qv::is_ordinary(error)) throw;
    return nullptr;  // not the table this reader knows: the host reads it
  }
}

size_t Table::kept_bytes() const { return kept_ ? static_cast<size_t>(chunklen_ * width_) * sizeof(double) : 0; }

std::string Table::chunk_path(Py_ssize_t n) const { return data_dir_ + "/__" + std::to_string(n) + ".blp"; }

void Table::read_chunk(Py_ssize_t n, Chunk& into) const {
  const std::string path = chunk_path(n);
  const size_t expected = static_cast<size_t>(chunklen_ * width_) * sizeof(double);
  const std::string error = qv::without_gil([&] { return decompress_file(path, expected, into.data); });
  if (!error.empty()) throw ChunkError("chunk file " + path + ": " + error);
}

ChunkPtr Table::chunk(Py_ssize_t n) {
  if (n == kept_index_ && kept_) return kept_;
  auto made = std::make_shared<Chunk>(chunklen_, width_);
  ++chunk_reads_;
  read_chunk(n, *made);
  firsts_[static_cast<size_t>(n)] = made->data[0];
  lasts_[static_cast<size_t>(n)] = made->data[(chunklen_ - 1) * width_];
  known_[static_cast<size_t>(n)] = 1;
  kept_ = made;
  kept_index_ = n;
  return made;
}

double Table::first_key(Py_ssize_t block) {
  if (block >= full_) return leftover_[0];
  if (!known_[static_cast<size_t>(block)]) chunk(block);
  return firsts_[static_cast<size_t>(block)];
}

bool Table::last_key(Py_ssize_t block, double& key) const {
  if (block >= full_ || !known_[static_cast<size_t>(block)]) return false;
  key = lasts_[static_cast<size_t>(block)];
  return true;
}

const double* Table::block_rows(Py_ssize_t block, Py_ssize_t& count, ChunkPtr& holder) {
  if (block >= full_) {
    count = rows_ - full_ * chunklen_;
    return leftover_;
  }
  holder = chunk(block);
  count = chunklen_;
  return holder->data;
}

// The chunks are searched by their first keys. A chunk read on the way also
// tells its last key: a value below it lies in that chunk (the keys ascend),
// and the search ends there. `counted(cell)` holds for a prefix of the keys.
template <typename Counted>
Py_ssize_t Table::count_prefix(Counted counted) {
  Py_ssize_t lo = 0, hi = blocks();
  while (lo < hi) {
    const Py_ssize_t mid = lo + (hi - lo) / 2;
    if (!counted(first_key(mid))) {
      hi = mid;
      continue;
    }
    lo = mid + 1;
    double last = 0.0;
    if (last_key(mid, last) && !counted(last)) break;
  }
  if (lo == 0) return 0;
  const Py_ssize_t block = lo - 1;
  Py_ssize_t count = 0;
  ChunkPtr holder;
  const double* cells = block_rows(block, count, holder);
  Py_ssize_t a = 0, b = count;
  while (a < b) {
    const Py_ssize_t mid = a + (b - a) / 2;
    if (counted(cells[mid * width_])) a = mid + 1;
    else b = mid;
  }
  return block * chunklen_ + a;
}

Py_ssize_t Table::count_not_greater(const Exact& x) {
  return count_prefix([&x](double cell) { return !less(x, cell); });
}

Py_ssize_t Table::count_less(const Exact& x) {
  return count_prefix([&x](double cell) { return cell_less(cell, x); });
}

const double* Table::row(Py_ssize_t r, ChunkPtr& holder) {
  const Py_ssize_t block = r / chunklen_;
  Py_ssize_t count = 0;
  const double* cells = block_rows(block, count, holder);
  return cells + (r - block * chunklen_) * width_;
}

void Table::gather(const std::vector<Py_ssize_t>& columns, double* out) {
  const size_t k = columns.size();
  std::unique_ptr<Chunk> scratch;
  for (Py_ssize_t block = 0; block < blocks(); ++block) {
    Py_ssize_t count = 0;
    const double* cells = nullptr;
    ChunkPtr holder;
    if (block < full_ && !(block == kept_index_ && kept_)) {
      // Read into one buffer reused for every chunk, so a slice holds at most one chunk beside its result.
      if (!scratch) scratch = std::make_unique<Chunk>(chunklen_, width_);
      ++chunk_reads_;
      read_chunk(block, *scratch);
      cells = scratch->data;
      count = chunklen_;
      firsts_[static_cast<size_t>(block)] = cells[0];
      lasts_[static_cast<size_t>(block)] = cells[(chunklen_ - 1) * width_];
      known_[static_cast<size_t>(block)] = 1;
    } else {
      cells = block_rows(block, count, holder);
    }
    double* into = out + static_cast<size_t>(block * chunklen_) * k;
    for (Py_ssize_t r = 0; r < count; ++r) {
      const double* src = cells + r * width_;
      for (size_t j = 0; j < k; ++j) into[j] = src[columns[j]];
      into += k;
    }
  }
}

}  // namespace bcolz_rows
