#include "plugin/models/cell_document.h"

#include <limits>

#include "common/huge_pages.h"
#include "common/json_reader.h"
#include "plugin/models/parser_pool.h"

namespace plugin {
namespace {

namespace dom = simdjson::dom;

// Parsing touches about three times the body in fresh memory (the parser's index of structural
// characters, the document's tape and its strings). With 4 KiB pages the page faults cost several
// times the parse itself on large bodies (measured: 330 ms against 55 ms of CPU for a 23 MB body),
// so large bodies get their buffers allocated up front with transparent huge pages asked for. The
// price is at most one partly used 2 MiB page per buffer, small beside bodies of this size (the
// two halves of a 16 MiB body parsed in parts are of this size too). Buffers kept from an earlier
// body that are large enough are used as they are.
constexpr size_t kHugePageBodyBytes = 8u << 20;

void adviseHugePages(dom::parser& parser, size_t bodyBytes) {
  // Beyond an eighth of the address space the tape cannot exist; leave that to the parse too.
  if (bodyBytes < kHugePageBodyBytes || bodyBytes > std::numeric_limits<size_t>::max() / 16) return;
  // Allocation failures are left for the parse to report. The parser sizes its buffers from the
  // body length: the tape holds at least len + 3 entries, the strings at least 5/3 len bytes, the
  // structural index at least one entry per byte.
  if (parser.doc.capacity() < bodyBytes && !parser.doc.allocate(bodyBytes)) {
    common::adviseHugePages(parser.doc.tape.get(), (bodyBytes + 3) * sizeof(uint64_t));
    common::adviseHugePages(parser.doc.string_buf.get(), bodyBytes / 3 * 5);
  }
  if (parser.capacity() < bodyBytes && !parser.allocate(bodyBytes, parser.max_depth()) && parser.implementation) {
    common::adviseHugePages(parser.implementation->structural_indexes.get(), bodyBytes * sizeof(uint32_t));
  }
}

// The structural index is only read while parsing, and every parse writes it anew, so once a
// body is parsed its pages go back to the system: the frame built next gets them at once instead
// of fresh memory, and the process holds less until the next body. Only for indexes on huge pages,
// and only their whole huge pages: 4 KiB pages would come back one fault each.
void releaseStructuralIndex(dom::parser& parser) {
  if (!parser.implementation || parser.capacity() < kHugePageBodyBytes) return;
  const size_t used = size_t{parser.implementation->n_structural_indexes} * sizeof(uint32_t);
  common::releaseHugePages(parser.implementation->structural_indexes.get(), used);
}

}  // namespace

void prepareParser(dom::parser& parser, size_t bodyBytes, size_t maxDepth) {
  adviseHugePages(parser, bodyBytes);
  if (parser.max_depth() == maxDepth) return;
  // A failure is left for the parse to report: it finds the parser without buffers.
  if (parser.allocate(std::max(parser.capacity(), bodyBytes), maxDepth) != simdjson::SUCCESS) return;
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
  for (dom::document& doc : docs) parserPool().keepDocument(takeDocumentFrom(doc));
}

common::Result<ParsedDocument> parseCellDocument(std::string body) {
  ParserPool& pool = parserPool();
  auto parser = pool.takeParser();
  prepareParser(*parser, body.size(), simdjson::DEFAULT_MAX_DEPTH);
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
  const dom::element root = storage->docs[0].root();
  return ParsedDocument{std::move(storage), root};
}

common::Result<ParsedDocument> parseCellDocument(std::string_view body) {
  // Padded here rather than by the parser, which would hold on to its copy while it is kept.
  return parseCellDocument(common::paddedJsonCopy(body));
}

}  // namespace plugin
