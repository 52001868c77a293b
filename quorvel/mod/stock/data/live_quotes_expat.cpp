// The XML answers of the stock and option quote services, read with the
// host's own expat parser (the one its element tree uses, reached through
// pyexpat's C interface) without building the tree: the parser is set up as
// the element tree sets it up (namespace separator "}", the text fed as
// UTF-8 with that encoding forced, then a final empty chunk), so the same
// documents are accepted and a refused one raises the element tree's
// ParseError with the same text, code and position.
#include <pybind11/pybind11.h>

#include <expat.h>
#include <pyexpat.h>

#include <climits>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "live_quotes_parts.hpp"
#include "qv/python.hpp"
#include "qv/kept.hpp"

namespace live_quotes {
namespace {

// The host's expat, through the capsule its pyexpat module publishes. The
// capsule is imported once and kept, checked to be the table this code was
// built against; the table lives as long as the capsule.
const PyExpat_CAPI* expat_api() {
  const py::object& capsule = qv::kept_for_process([] {
    py::object found = qv::lookup("pyexpat", "expat_CAPI");
    auto* api = static_cast<const PyExpat_CAPI*>(PyCapsule_GetPointer(found.ptr(), PyExpat_CAPSULE_NAME));
    if (!api) throw py::error_already_set();  // by hand: a pointer into the capsule, not a reference
    if (std::strcmp(api->magic, PyExpat_CAPI_MAGIC) != 0 || api->size < static_cast<int>(sizeof(PyExpat_CAPI)))
      qv::raise(PyExc_ImportError, "pyexpat version is incompatible");
    return found;
  });
  return static_cast<const PyExpat_CAPI*>(PyCapsule_GetPointer(capsule.ptr(), PyExpat_CAPSULE_NAME));
}

// Where an element sits: only the path root / DataResult / CodeIndex /
// Record / Item / Value is read; everything else is passed over.
enum class Role : unsigned char { Root, Result, Group, Record, Item, Value, Other };

struct Reader {
  const PyExpat_CAPI* api = nullptr;
  XML_Parser parser = nullptr;
  XmlDocument* document = nullptr;
  std::vector<Role> stack;
  bool value_open = false;  // the Value element still before its first child
  // The first error of a handler (the element tree reports the first one).
  bool failed = false;
  int error_code = 0;
  std::string error_message;
  XML_Size error_line = 0, error_column = 0;
};

const char* attribute(const XML_Char** attributes, const char* name) {
  for (; *attributes; attributes += 2)
    if (std::strcmp(attributes[0], name) == 0) return attributes[1];
  return nullptr;
}

void XMLCALL on_start(void* data, const XML_Char* name, const XML_Char** attributes) {
  auto* r = static_cast<Reader*>(data);
  if (r->failed) return;
  r->value_open = false;
  Role role = Role::Other;
  if (r->stack.empty()) {
    role = Role::Root;
  } else {
    Role parent = r->stack.back();
    XmlDocument& doc = *r->document;
    if (parent == Role::Root) {
      if (!doc.has_result && std::strcmp(name, "DataResult") == 0) {
        doc.has_result = true;
        role = Role::Result;
      }
    } else if (parent == Role::Result) {
      doc.result_has_children = true;
      if (std::strcmp(name, "CodeIndex") == 0) {
        role = Role::Group;
        XmlGroup& group = doc.groups.emplace_back();
        if (const char* code = attribute(attributes, "Code")) {
          group.has_code = true;
          group.code = code;
        }
      }
    } else if (parent == Role::Group) {
      if (std::strcmp(name, "Record") == 0) {
        role = Role::Record;
        doc.groups.back().records.emplace_back();
      }
    } else if (parent == Role::Record) {
      if (std::strcmp(name, "Item") == 0) {
        role = Role::Item;
        XmlItem& item = doc.groups.back().records.back().items.emplace_back();
        if (const char* id = attribute(attributes, "Id")) {
          item.has_id = true;
          item.id = id;
        }
      }
    } else if (parent == Role::Item) {
      XmlItem& item = doc.groups.back().records.back().items.back();
      if (item.value == XmlItem::NoValue && std::strcmp(name, "Value") == 0) {
        role = Role::Value;
        item.value = XmlItem::NoText;
        r->value_open = true;
      }
    }
  }
  r->stack.push_back(role);
}

void XMLCALL on_end(void* data, const XML_Char*) {
  auto* r = static_cast<Reader*>(data);
  if (r->failed) return;
  r->value_open = false;
  r->stack.pop_back();
}

void XMLCALL on_text(void* data, const XML_Char* text, int length) {
  auto* r = static_cast<Reader*>(data);
  if (r->failed || !r->value_open || length <= 0) return;
  XmlItem& item = r->document->groups.back().records.back().items.back();
  item.value = XmlItem::Text;
  item.text.append(text, static_cast<std::size_t>(length));
}

// What no other handler takes: an entity reference the document does not
// define is refused as the element tree refuses it (its entity table is empty).
void XMLCALL on_default(void* data, const XML_Char* text, int length) {
  auto* r = static_cast<Reader*>(data);
  if (r->failed || length < 2 || text[0] != '&') return;
  r->failed = true;
  r->error_code = XML_ERROR_UNDEFINED_ENTITY;
  std::string_view shown(text, static_cast<std::size_t>(length < 100 ? length : 100));
  r->error_message = "undefined entity " + std::string(shown.substr(0, shown.find('\0')));
  r->error_line = r->api->GetErrorLineNumber(r->parser);
  r->error_column = r->api->GetErrorColumnNumber(r->parser);
}

[[noreturn]] void raise_parse_error(int code, const std::string& message, XML_Size line, XML_Size column) {
  const py::object& parse_error = qv::kept_for_process([] { return qv::lookup("xml.etree.ElementTree", "ParseError"); });
  py::str text(message + ": line " + std::to_string(static_cast<Py_ssize_t>(line)) + ", column " +
               std::to_string(static_cast<Py_ssize_t>(column)));
  py::object error = parse_error(text);
  error.attr("code") = py::int_(code);
  error.attr("position") = py::make_tuple(static_cast<Py_ssize_t>(line), static_cast<Py_ssize_t>(column));
  qv::raise_instance(error);
}

struct ParserHandle {
  const PyExpat_CAPI* api;
  XML_Parser parser;
  ~ParserHandle() {
    if (parser) api->ParserFree(parser);
  }
};

void feed(Reader& r, const char* data, int length, int final) {
  int ok = r.api->Parse(r.parser, data, length, final);
  if (r.failed) raise_parse_error(r.error_code, r.error_message, r.error_line, r.error_column);
  if (!ok) {
    auto code = r.api->GetErrorCode(r.parser);
    raise_parse_error(code, r.api->ErrorString(code), r.api->GetErrorLineNumber(r.parser),
                      r.api->GetErrorColumnNumber(r.parser));
  }
}

}  // namespace

XmlDocument read_quote_xml(py::handle text) {
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
  if (!utf8) throw py::error_already_set();  // by hand: a buffer the text owns, not a reference
  return read_quote_xml(utf8, size);
}

XmlDocument read_quote_xml(const char* utf8, Py_ssize_t size) {
  const PyExpat_CAPI* api = expat_api();
  if (size > INT_MAX) qv::raise(PyExc_OverflowError, "size does not fit in an int");

  XmlDocument document;
  ParserHandle handle{api, api->ParserCreate_MM(nullptr, nullptr, "}")};
  if (!handle.parser) throw std::bad_alloc();
  Reader reader;
  reader.api = api;
  reader.parser = handle.parser;
  reader.document = &document;
  reader.stack.reserve(8);
  api->SetUserData(handle.parser, &reader);
  api->SetElementHandler(handle.parser, on_start, on_end);
  api->SetDefaultHandlerExpand(handle.parser, on_default);
  api->SetCharacterDataHandler(handle.parser, on_text);
  api->SetUnknownEncodingHandler(handle.parser, api->DefaultUnknownEncodingHandler, nullptr);
  api->SetEncoding(handle.parser, "utf-8");
  feed(reader, utf8, static_cast<int>(size), 0);
  feed(reader, "", 0, 1);
  return document;
}

}  // namespace live_quotes
