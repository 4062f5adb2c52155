/*
 * Lends each thread's single parser to one ScratchParser at a time, and gives any other borrower a
 * parser of its own.
 */
#include "json/scratch_parser.h"

namespace korvalin::json {

namespace {

struct Lender {
  simdjson::dom::parser parser;
  bool lent = false;
};

thread_local Lender lender;

}  // namespace

ScratchParser::ScratchParser(std::size_t document_bytes) {
  if (document_bytes <= kScratchParserBytes && !lender.lent) {
    lender.lent = true;
    borrowed_ = true;
    parser_ = &lender.parser;
    return;
  }
  parser_ = &own_.emplace();
}

ScratchParser::~ScratchParser() {
  // Only the borrower hands the thread's parser back.
  if (borrowed_) lender.lent = false;
}

}  // namespace korvalin::json
