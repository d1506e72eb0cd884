/*
 * Out-of-line members of the shared text types: taking a string as its own buffer, slicing with
 * one counted reference per piece, the bulk budget, and stream output.
 */
#include "diff/shared_text.h"

#include <algorithm>
#include <ostream>

namespace diff {

void SharedText::Own(std::string s) {
  // Sizes from kToEnd up are stored as kToEnd, which view reads as running to the buffer's end.
  size_ = s.size() < kToEnd ? static_cast<uint32_t>(s.size()) : kToEnd;
  offset_ = 0;
  buffer_ = new internal::SharedBuffer(std::move(s));
}

SharedText SharedText::Piece(const SharedString& whole, size_t offset,
                             size_t size) {
  return MakePiece(whole, offset, size,
                   [&whole] { return internal::Retain(whole.buffer_); });
}

BulkRefs::BulkRefs(const SharedString& whole, uint64_t budget)
    : whole_(whole), budget_(whole.buffer_ != nullptr ? budget : 0) {
  if (budget_ > 0) {
    whole_.buffer_->refs.fetch_add(budget_, std::memory_order_relaxed);
  }
}

BulkRefs::~BulkRefs() {
  // `whole_` still holds its own reference, so this never frees the buffer.
  if (budget_ > 0) {
    whole_.buffer_->refs.fetch_sub(budget_, std::memory_order_acq_rel);
  }
}

std::ostream& operator<<(std::ostream& os, const SharedString& s) {
  return os << s.view();
}

std::ostream& operator<<(std::ostream& os, const SharedText& s) {
  return os << s.view();
}

}  // namespace diff
