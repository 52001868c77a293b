// Rows of an opened bcolz table read chunk by chunk in C++.
//
// A persistent bcolz carray keeps its rows in chunk files (data/__<n>.blp: a
// 16-byte container header, then one blosc buffer) and, once opened, the rows
// past the last full chunk in memory (its `leftover_array`). Reading one cell
// through the library decompresses the whole chunk holding it, so a bisection
// over the table decompresses a chunk per step. Here a table's chunks are
// searched by their first keys (read once and kept with the table), then only
// the chunk holding the answer is decompressed, outside the interpreter lock,
// and the last chunk read is kept for the next read of the same table.
//
// Only tables whose content cannot change under the reader are read so: a
// carray opened read-only ("r"), on disk, of 64-bit floats in two dimensions.
// Anything else is left to the host.
//
// Keys are compared exactly: an integer time with the float cells as the
// numbers they are (never by turning one into the other).
#pragma once
#include <pybind11/pybind11.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace bcolz_rows {
namespace py = pybind11;

// A caller's time as an exact number: an int64 or a double.
struct Exact {
  bool integer = false;
  std::int64_t i = 0;
  double d = 0.0;
};

// False when the value is not a plain number that fits (a text, a big int, a
// long double): the host then compares it.
bool exact_of(py::handle value, Exact& out);

// x < cell and cell < x, exactly. A NaN cell is neither less nor greater.
bool less(const Exact& x, double cell);
bool cell_less(double cell, const Exact& x);

// A damaged or unreadable chunk file; what() says which file and why.
class ChunkError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One chunk's rows, decompressed (its memory is the host allocator's raw
// domain, so memory tracing sees it).
struct Chunk {
  Chunk(Py_ssize_t rows, Py_ssize_t width);
  ~Chunk();
  Chunk(const Chunk&) = delete;
  Chunk& operator=(const Chunk&) = delete;
  double* data = nullptr;
  Py_ssize_t rows = 0;
};
using ChunkPtr = std::shared_ptr<const Chunk>;

class Table {
 public:
  // The layout of `table` when it is a read-only persistent 2-D float64
  // carray, else nullptr. Holds a reference to the table.
  static std::shared_ptr<Table> of(py::handle table);

  const py::object& object() const { return table_; }
  Py_ssize_t rows() const { return rows_; }
  Py_ssize_t width() const { return width_; }
  // Bytes this reader keeps beside the table (the chunk it holds), and
  // letting that chunk go (a read that holds it keeps it until it is done).
  size_t kept_bytes() const;
  void let_go() {
    kept_.reset();
    kept_index_ = -1;
  }

  // bisect_right / bisect_left over column 0 of all rows (ascending keys).
  Py_ssize_t count_not_greater(const Exact& x);
  Py_ssize_t count_less(const Exact& x);

  // The cells of row `r` (0 <= r < rows), held alive by `holder`.
  const double* row(Py_ssize_t r, ChunkPtr& holder);

  // All rows, the columns `columns` in that order, into `out` (rows x
  // columns.size(), row-major). Reads one chunk at a time.
  void gather(const std::vector<Py_ssize_t>& columns, double* out);

  // The chunk file of chunk `n` (for messages).
  std::string chunk_path(Py_ssize_t n) const;

  // How many chunk files this reader has read so far: a read that did not
  // change it touched no file.
  std::uint64_t chunk_reads() const { return chunk_reads_; }

 private:
  Table() = default;
  Py_ssize_t blocks() const { return full_ + (rows_ > full_ * chunklen_ ? 1 : 0); }
  double first_key(Py_ssize_t block);
  // Whether the last key of a full chunk is known (its chunk was read), and it.
  bool last_key(Py_ssize_t block, double& key) const;
  // Rows of a block: a full chunk (read or kept) or the leftover rows.
  const double* block_rows(Py_ssize_t block, Py_ssize_t& count, ChunkPtr& holder);
  ChunkPtr chunk(Py_ssize_t n);
  // How many keys, from the first, satisfy `counted` (true for a prefix of them).
  template <typename Counted>
  Py_ssize_t count_prefix(Counted counted);
  // Reads and decompresses chunk `n` into `into` without the interpreter lock.
  void read_chunk(Py_ssize_t n, Chunk& into) const;

  py::object table_;
  py::object leftover_object_;
  const double* leftover_ = nullptr;
  std::string data_dir_;
  Py_ssize_t rows_ = 0, width_ = 0, chunklen_ = 0, full_ = 0;
  std::vector<double> firsts_, lasts_;
  std::vector<char> known_;
  Py_ssize_t kept_index_ = -1;
  ChunkPtr kept_;
  std::uint64_t chunk_reads_ = 0;
};

}  // namespace bcolz_rows
