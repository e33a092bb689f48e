#include "plugin/models/internal/cell_document.h"

#include <algorithm>
#include <limits>
#include <new>

#include "common/memory/huge_pages.h"
#include "common/json_reader.h"
#include "plugin/models/internal/parser_pool.h"
#include "plugin/models/internal/simdjson_layout.h"

namespace plugin::internal {
namespace {

namespace dom = simdjson::dom;

// Parsing touches about three times the body in fresh memory (the parser's index of structural
// characters, the document's tape and its strings). With 4 KiB pages the page faults cost several
// times the parse itself on large bodies, so large bodies get their buffers allocated up front
// with transparent huge pages asked for. The price is at most one partly used 2 MiB page per
// buffer, small beside bodies of this size (the two halves of a 16 MiB body parsed in parts are of
// this size too). Buffers kept from an earlier body that are large enough are used as they are.
constexpr size_t kHugePageBodyBytes = 8u << 20;

// `indexBytes`: the longest text the parser's index is for; `docBytes`: the text its document's
// buffers are for.
void adviseHugePages(dom::parser& parser, size_t indexBytes, size_t docBytes) {
  // Beyond an eighth of the address space the tape cannot exist; leave that to the parse too.
  constexpr size_t kMax = std::numeric_limits<size_t>::max() / 16;
  // Allocation failures are left for the parse to report. The parser sizes its buffers from the
  // body length: the tape holds at least len + 3 entries, the strings at least 5/3 len bytes, the
  // structural index at least one entry per byte.
  if (docBytes >= kHugePageBodyBytes && docBytes <= kMax && parser.doc.capacity() < docBytes &&
      !parser.doc.allocate(docBytes)) {
    common::memory::adviseHugePages(parser.doc.tape.get(), (docBytes + 3) * sizeof(uint64_t));
    common::memory::adviseHugePages(parser.doc.string_buf.get(), docBytes / 3 * 5);
  }
  if (indexBytes >= kHugePageBodyBytes / 4 && indexBytes <= kMax && parser.capacity() < indexBytes &&
      !parser.allocate(indexBytes, parser.max_depth())) {
    if (uint32_t* index = simdjson_layout::structuralIndex(parser).buffer)
      common::memory::adviseHugePages(index, indexBytes * sizeof(uint32_t));
  }
}

simdjson::error_code prepare(dom::parser& parser, size_t indexBytes, size_t docBytes, size_t maxDepth) {
  if (indexBytes > parser.max_capacity() || docBytes > parser.max_capacity()) return simdjson::CAPACITY;
  adviseHugePages(parser, indexBytes, docBytes);
  // Every buffer the parse needs is allocated here, and each allocation checked: simdjson's parse
  // checks only the capacity, and a parser whose depth stacks were refused (left with depth 0 and
  // no stacks) would write through a null pointer in the parse. The parse itself then allocates
  // nothing, short of the rewrite of an odd body, which can fail only in ways it reports.
  const size_t index = std::max(indexBytes, dom::MINIMAL_DOCUMENT_CAPACITY);
  const size_t doc = std::max(docBytes, dom::MINIMAL_DOCUMENT_CAPACITY);
  if (parser.doc.capacity() < doc) {
    if (const auto code = parser.doc.allocate(doc)) return code;
  }
  if (!parser.implementation || parser.capacity() < index || parser.max_depth() != maxDepth) {
    if (const auto code = parser.allocate(std::max(parser.capacity(), index), maxDepth)) return code;
  }
  const bool ready = parser.implementation && parser.capacity() >= index && parser.max_depth() == maxDepth &&
                     parser.doc.capacity() >= doc;
  return ready ? simdjson::SUCCESS : simdjson::MEMALLOC;
}

// The structural index is only read while parsing, and every parse writes it anew, so once a
// body is parsed its pages go back to the system: the frame built next gets them at once instead
// of fresh memory, and the process holds less until the next body. Only for indexes on huge pages,
// and only their whole huge pages: 4 KiB pages would come back one fault each.
void releaseStructuralIndex(dom::parser& parser) {
  const auto index = simdjson_layout::structuralIndex(parser);
  if (index.buffer == nullptr || parser.capacity() < kHugePageBodyBytes) return;
  common::memory::releaseHugePages(index.buffer, index.used * sizeof(uint32_t));
}

}  // namespace

simdjson::error_code prepareParser(dom::parser& parser, size_t bodyBytes, size_t maxDepth) {
  return prepare(parser, bodyBytes, bodyBytes, maxDepth);
}

simdjson::error_code prepareArenaParser(dom::parser& parser, size_t textBytes, size_t arenaBytes, size_t maxDepth) {
  return prepare(parser, textBytes, arenaBytes, maxDepth);
}

bool arenaFits(const dom::document& arena, size_t tapeAt, size_t stringsAt, size_t textBytes) {
  // What document::allocate gives for its capacity, against what a text of textBytes may need.
  // In 64 bits: five times a size may not fit in a 32-bit size_t.
  const uint64_t capacity = arena.capacity();
  return uint64_t{tapeAt} + textBytes <= capacity && uint64_t{stringsAt} + 5 * uint64_t{textBytes} / 3 <= 5 * capacity / 3;
}

common::Error parserError(simdjson::error_code code) {
  if (code == simdjson::MEMALLOC) return common::Error("out of memory parsing the query results");
  return common::jsonParseError(code);
}

CellStorage takeDocuments(std::span<dom::parser* const> parsers) {
  // The parsers' documents move into storage of their own, so that the parsers' working buffers
  // (as large as the body again) serve the next body while the cells stay readable.
  auto storage = std::make_shared<CellDocument>();
  for (size_t i = 0; i < parsers.size() && i < storage->docs.size(); ++i) {
    storage->docs[i] = takeDocumentFrom(parsers[i]->doc);
    releaseStructuralIndex(*parsers[i]);
  }
  return storage;
}

CellDocument::~CellDocument() {
  for (dom::document& part : parts) simdjson_layout::releaseView(part);
  // The pool exists once a body was parsed; should making it fail here, the documents are freed.
  ParserPool* pool = nullptr;
  try {
    pool = &parserPool();
  } catch (const std::bad_alloc&) {
    return;
  }
  for (dom::document& doc : docs) pool->keepDocument(takeDocumentFrom(doc));
}

common::Result<CellStorage> parseCellDocument(std::string body) {
  ParserPool& pool = parserPool();
  auto parser = pool.takeParser();
  if (const auto code = prepareParser(*parser, body.size(), simdjson::DEFAULT_MAX_DEPTH)) {
    // The parser goes back to the system rather than to the pool: memory is short.
    return std::unexpected(parserError(code));
  }
  common::reserveJsonPadding(body, body.size());
  auto parsed = common::parseJsonPadded(*parser, body);
  std::string().swap(body);
  if (!parsed) {
    pool.keepParser(std::move(parser));
    return std::unexpected(std::move(parsed.error()));
  }
  dom::parser* const parsers[] = {parser.get()};
  CellStorage storage = takeDocuments(parsers);
  pool.keepParser(std::move(parser));
  return storage;
}

common::Result<CellStorage> parseCellDocument(std::string_view body) {
  // Padded here rather than by the parser, which would hold on to its copy while it is kept.
  return parseCellDocument(common::paddedJsonCopy(body));
}

}  // namespace plugin::internal
