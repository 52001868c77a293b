// What a bcolz table on disk must show before anything reads it.
//
// The table library trusts its metadata: a chunk length of 0 divides by zero
// inside its C code (the process dies), a negative shape or a type of Python
// objects is taken as written, and a chunk whose header claims more bytes than
// its file holds is decompressed past the end of what was read. So a table is
// checked here first, under its shared lock, before the library opens it, and
// every chunk our own reader decompresses is checked against its header and the
// table's metadata before more than its header is read.
#pragma once
#include <pybind11/pybind11.h>

#include <cstdint>
#include <memory>
#include <string>

namespace table_layout {
namespace py = pybind11;

// A chunk file: a 16-byte container header ("blpk"...), then one blosc buffer
// whose own 16-byte header gives its decompressed size (offset 4) and its
// compressed size (offset 12). Nothing follows the buffer.
constexpr size_t kContainerHeader = 16;
constexpr size_t kBloscHeader = 16;
constexpr size_t kChunkHead = kContainerHeader + kBloscHeader;
// The most blosc adds to data it cannot compress, and its largest buffer.
constexpr size_t kBloscOverhead = 16;
constexpr size_t kMaxChunkBytes = size_t(INT32_MAX) - kBloscOverhead;

// Checks the first kChunkHead bytes of a chunk file of `file_size` bytes that
// must hold `expected` bytes once decompressed. An empty text when header, size
// and metadata agree (then `compressed` is the size of its blosc buffer, the
// only bytes left to read), else why not.
std::string check_chunk_head(const char* head, std::uint64_t file_size, size_t expected, size_t& compressed);

// Memory of the host's raw allocator: safe without the interpreter lock, and
// seen by memory tracing.
struct RawBuffer {
  explicit RawBuffer(size_t size);
  ~RawBuffer();
  RawBuffer(const RawBuffer&) = delete;
  RawBuffer& operator=(const RawBuffer&) = delete;
  char* data;
};

// The blosc buffer of chunk file `path`, which must hold `expected` bytes once
// decompressed, into `buffer` (`compressed` bytes), after its header was
// checked against its file size: never more is read than the header and the
// metadata allow. An empty text on success, else why not. Needs no interpreter
// lock.
std::string read_chunk_buffer(const std::string& path, size_t expected, std::unique_ptr<RawBuffer>& buffer,
                              size_t& compressed);

// Why the table at `rootdir` (a text, bytes or a path object) cannot be handed
// to the library, or an empty text when it can, and when there is no table
// directory (the library's open then says so itself). Reads the metadata of the table (of each column of a table
// of named columns) and the header of the chunk the library decompresses when
// it opens it; with `every_chunk`, the header of every full chunk file against
// its file size and the metadata too (a few system calls a chunk, nothing
// decompressed; a refused one is named by its whole path, as the chunk reader
// names it). Needs the interpreter lock.
std::string check_table(const py::object& rootdir, bool every_chunk = false);

}  // namespace table_layout
