// Immutable text whose copies share one buffer. A parsed diff has one
// record per line, and each record names its file and holds its text: with
// these types every line refers to one copy of the path and to its piece of
// the file's diff text instead of owning two heap strings of its own, which
// keeps a large diff's model a small multiple of its input.
//
// Thread safety as for std::string: one object is not written from two
// threads at once, but copies sharing a buffer may be made, read and
// destroyed on any threads (the buffer's reference count is atomic).
#ifndef ORVIK_DIFF_SHARED_TEXT_H_
#define ORVIK_DIFF_SHARED_TEXT_H_

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>
#include <utility>

namespace diff {

namespace internal {

// One reference-counted buffer; freed with its last reference.
struct SharedBuffer {
  explicit SharedBuffer(std::string s) : text(std::move(s)) {}
  std::atomic<uint64_t> refs{1};
  const std::string text;
};

inline SharedBuffer* Retain(SharedBuffer* b) noexcept {
  if (b != nullptr) b->refs.fetch_add(1, std::memory_order_relaxed);
  return b;
}

inline void Release(SharedBuffer* b) noexcept {
  if (b != nullptr && b->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    delete b;
  }
}

}  // namespace internal

// A whole shared string: one pointer wide. Used for paths.
class SharedString {
 public:
  SharedString() noexcept = default;
  SharedString(std::string s)  // NOLINT: a string is a value of this type
      : buffer_(s.empty() ? nullptr
                          : new internal::SharedBuffer(std::move(s))) {}
  SharedString(std::string_view s)  // NOLINT
      : SharedString(std::string(s)) {}
  SharedString(const char* s)  // NOLINT
      : SharedString(std::string(s)) {}
  SharedString(const SharedString& o) noexcept
      : buffer_(internal::Retain(o.buffer_)) {}
  SharedString(SharedString&& o) noexcept : buffer_(o.buffer_) {
    o.buffer_ = nullptr;
  }
  SharedString& operator=(const SharedString& o) noexcept {
    internal::SharedBuffer* keep = internal::Retain(o.buffer_);
    internal::Release(buffer_);
    buffer_ = keep;
    return *this;
  }
  SharedString& operator=(SharedString&& o) noexcept {
    if (this != &o) {
      internal::Release(buffer_);
      buffer_ = o.buffer_;
      o.buffer_ = nullptr;
    }
    return *this;
  }
  ~SharedString() { internal::Release(buffer_); }

  std::string_view view() const noexcept {
    return buffer_ ? std::string_view(buffer_->text) : std::string_view();
  }
  operator std::string_view() const noexcept { return view(); }  // NOLINT
  std::string str() const { return std::string(view()); }
  const char* data() const noexcept { return view().data(); }
  size_t size() const noexcept { return buffer_ ? buffer_->text.size() : 0; }
  bool empty() const noexcept { return size() == 0; }

  friend bool operator==(const SharedString& a,
                         const SharedString& b) noexcept {
    return a.view() == b.view();
  }
  // One overload per kind of string, so that none needs a conversion.
  friend bool operator==(const SharedString& a, std::string_view b) noexcept {
    return a.view() == b;
  }
  friend bool operator==(const SharedString& a, const std::string& b) noexcept {
    return a.view() == b;
  }
  friend bool operator==(const SharedString& a, const char* b) noexcept {
    return a.view() == b;
  }

 private:
  friend class SharedText;
  friend class BulkRefs;
  internal::SharedBuffer* buffer_ = nullptr;
};

// A piece of a shared buffer: two pointers wide. Used for line texts, which
// are pieces of their file's diff.
class SharedText {
 public:
  SharedText() noexcept = default;
  SharedText(std::string s)  // NOLINT: a string is a value of this type
  {
    if (!s.empty()) Own(std::move(s));
  }
  SharedText(std::string_view s)  // NOLINT
      : SharedText(std::string(s)) {}
  SharedText(const char* s)  // NOLINT
      : SharedText(std::string(s)) {}
  SharedText(const SharedText& o) noexcept
      : buffer_(internal::Retain(o.buffer_)),
        offset_(o.offset_),
        size_(o.size_) {}
  SharedText(SharedText&& o) noexcept
      : buffer_(o.buffer_), offset_(o.offset_), size_(o.size_) {
    o.buffer_ = nullptr;
    o.offset_ = o.size_ = 0;
  }
  SharedText& operator=(const SharedText& o) noexcept {
    internal::SharedBuffer* keep = internal::Retain(o.buffer_);
    internal::Release(buffer_);
    buffer_ = keep;
    offset_ = o.offset_;
    size_ = o.size_;
    return *this;
  }
  SharedText& operator=(SharedText&& o) noexcept {
    if (this != &o) {
      internal::Release(buffer_);
      buffer_ = o.buffer_;
      offset_ = o.offset_;
      size_ = o.size_;
      o.buffer_ = nullptr;
      o.offset_ = o.size_ = 0;
    }
    return *this;
  }
  ~SharedText() { internal::Release(buffer_); }

  // Bytes [offset, offset + size) of `whole`, sharing its buffer; clamped
  // to the string's end.
  static SharedText Piece(const SharedString& whole, size_t offset,
                          size_t size);

  std::string_view view() const noexcept {
    if (buffer_ == nullptr) return {};
    std::string_view all(buffer_->text);
    return size_ != kToEnd ? all.substr(offset_, size_) : all.substr(offset_);
  }
  operator std::string_view() const noexcept { return view(); }  // NOLINT
  std::string str() const { return std::string(view()); }
  const char* data() const noexcept { return view().data(); }
  size_t size() const noexcept { return view().size(); }
  bool empty() const noexcept { return size_ == 0; }

  friend bool operator==(const SharedText& a, const SharedText& b) noexcept {
    return a.view() == b.view();
  }
  // One overload per kind of string, so that none needs a conversion.
  friend bool operator==(const SharedText& a, std::string_view b) noexcept {
    return a.view() == b;
  }
  friend bool operator==(const SharedText& a, const std::string& b) noexcept {
    return a.view() == b;
  }
  friend bool operator==(const SharedText& a, const char* b) noexcept {
    return a.view() == b;
  }

 private:
  friend class BulkRefs;

  // Takes `s` as a buffer of its own.
  void Own(std::string s);
  // Piece of `whole`, whose buffer reference `take` supplies when shared.
  template <typename Take>
  static SharedText MakePiece(const SharedString& whole, size_t offset,
                              size_t size, Take take);

  // A size too large for 32 bits: the piece runs to the buffer's end.
  static constexpr uint32_t kToEnd = UINT32_MAX;

  internal::SharedBuffer* buffer_ = nullptr;
  // 32-bit positions keep a line record small; a piece that does not fit
  // them gets a buffer of its own (see Piece).
  uint32_t offset_ = 0;
  uint32_t size_ = 0;
};

// Hands out many references to one buffer with two updates of its count in
// all instead of one per reference (a large diff has millions of lines). The
// whole budget is counted up front, so the count never falls below the
// references alive, and the unused rest is given back on destruction. Past
// the budget, references are counted one by one. Not thread-safe itself;
// the references it makes are ordinary values.
class BulkRefs {
 public:
  BulkRefs(const SharedString& whole, uint64_t budget);
  ~BulkRefs();
  BulkRefs(const BulkRefs&) = delete;
  BulkRefs& operator=(const BulkRefs&) = delete;

  SharedString Whole();
  // As SharedText::Piece.
  SharedText Piece(size_t offset, size_t size);

 private:
  internal::SharedBuffer* Take();

  const SharedString& whole_;
  uint64_t budget_;
};

// Inline: the parser makes two references per line.
template <typename Take>
SharedText SharedText::MakePiece(const SharedString& whole, size_t offset,
                                 size_t size, Take take) {
  const std::string_view all = whole.view();
  offset = std::min(offset, all.size());
  size = std::min(size, all.size() - offset);
  SharedText out;
  if (size == 0) return out;
  const bool to_end = offset + size == all.size();
  if (offset < kToEnd && (size < kToEnd || to_end)) {
    out.buffer_ = take();
    out.offset_ = static_cast<uint32_t>(offset);
    out.size_ = size < kToEnd ? static_cast<uint32_t>(size) : kToEnd;
    return out;
  }
  out.Own(std::string(all.substr(offset, size)));
  return out;
}

inline internal::SharedBuffer* BulkRefs::Take() {
  if (budget_ == 0) return internal::Retain(whole_.buffer_);
  --budget_;
  return whole_.buffer_;
}

inline SharedString BulkRefs::Whole() {
  SharedString out;
  out.buffer_ = whole_.buffer_ != nullptr ? Take() : nullptr;
  return out;
}

inline SharedText BulkRefs::Piece(size_t offset, size_t size) {
  return SharedText::MakePiece(whole_, offset, size, [this] { return Take(); });
}

std::ostream& operator<<(std::ostream& os, const SharedString& s);
std::ostream& operator<<(std::ostream& os, const SharedText& s);

}  // namespace diff

#endif  // ORVIK_DIFF_SHARED_TEXT_H_
