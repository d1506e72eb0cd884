/*
 * Turns server text into JSON and JSON into records. ParseFirstJSON parses one value and reports
 * failures through JSONErrorText. A JSONReader holds the wording and the first error; the
 * JSONFields it hands out look up keys of one object through Find, check each value's type, and
 * either store it or report a mismatch to that reader, and Find answers nothing once an error is
 * kept.
 */
#include "base/json_read.h"

#include <fmt/format.h>

#include <limits>
#include <sstream>
#include <utility>

#include "base/text.h"

namespace base {

std::string JSONErrorText(const nlohmann::json::exception& e) {
  std::string_view text = e.what();
  // "[json.exception.parse_error.101] parse error at ..."
  if (text.starts_with("[json.exception.")) {
    size_t end = text.find("] ");
    if (end != std::string_view::npos) text.remove_prefix(end + 2);
  }
  // Everything from here on may quote the input, and the input may contain
  // text that looks like the parser's own words, so all of it goes.
  size_t excerpt = text.find("; last read: ");
  // The first occurrence is the parser's own marker, which precedes the quoted input, so cutting
  // there also drops any copy of the marker inside the excerpt.
  if (excerpt != std::string_view::npos) text = text.substr(0, excerpt);
  return std::string(text);
}

Result<nlohmann::json> ParseFirstJSON(std::string_view text, bool repair_utf8) {
  size_t first = text.find_first_not_of(" \t\r\n");
  // Blank or whitespace-only text never reaches the parser and fails with the plain message "EOF".
  if (first == std::string_view::npos) return Fail("EOF");
  std::string_view rest = text.substr(first);
  nlohmann::json value;
  // Valid text is passed on as it is; only invalid UTF-8 with repair on is rewritten by
  // ToValidUTF8.
  try {
    // Reading from a stream stops after the first value, like a streaming
    // decoder, so trailing text is never looked at.
    std::istringstream in(repair_utf8 && !IsValidUTF8(rest)
                              ? ToValidUTF8(rest)
                              : std::string(rest));
    in >> value;
  } catch (const nlohmann::json::exception& e) {
    // Only library exceptions are caught, and their message is cleaned so no input appears in the
    // error.
    return Fail(JSONErrorText(e));
  }
  return value;
}

namespace {

std::string_view KindOf(const nlohmann::json& v, const JSONWording& wording) {
  switch (v.type()) {
    case nlohmann::json::value_t::string:
      return "string";
    case nlohmann::json::value_t::boolean:
      return wording.bool_kind;
    case nlohmann::json::value_t::array:
      return "array";
    case nlohmann::json::value_t::object:
      return "object";
    case nlohmann::json::value_t::number_float:
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
      return "number";
    default:
      return "null";
  }
}

std::optional<int64_t> ToInt64(const nlohmann::json& v) {
  // Nonnegative integers may be stored unsigned, so values above INT64_MAX, such as
  // 9223372036854775808, are refused here instead of wrapping negative.
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return std::nullopt;
    }
    return static_cast<int64_t>(u);
  }
  // A float never converts, so 1.5 is a mismatch.
  if (v.is_number_integer()) return v.get<int64_t>();
  return std::nullopt;
}

}  // namespace

Error JSONTypeError(const JSONWording& wording, const nlohmann::json& v,
                    std::string_view where, std::string_view want) {
  return Error(fmt::format("{} {} into {} of type {}", wording.verb,
                           KindOf(v, wording), where, want));
}

Status JSONReader::Done() const {
  if (err_) return base::Fail(*err_);
  return Ok();
}

void JSONReader::Fail(Error err) {
  // Later errors are dropped, so Done reports the first one.
  if (!err_) err_ = std::move(err);
}

void JSONReader::Mismatch(const nlohmann::json& v, std::string_view where,
                          std::string_view want) {
  if (!err_) err_ = JSONTypeError(wording_, v, where, want);
}

bool JSONReader::Object(const nlohmann::json& v, std::string_view where,
                        std::string_view want) {
  // Even a matching value answers false once an error is kept, so callers skip nested reads.
  if (v.is_object()) return ok();
  // Null is treated like an absent value: false, with no error.
  if (!v.is_null()) Mismatch(v, where, want);
  return false;
}

bool JSONReader::Array(const nlohmann::json& v, std::string_view where,
                       std::string_view want) {
  if (v.is_array()) return ok();
  if (!v.is_null()) Mismatch(v, where, want);
  return false;
}

JSONFields JSONReader::Fields(const nlohmann::json& obj, std::string prefix) {
  return JSONFields(*this, obj, std::move(prefix));
}

std::string JSONFields::Where(std::string_view key) const {
  return fmt::format("{}{}", prefix_, key);
}

const nlohmann::json* JSONFields::Find(const char* key) const {
  // Once the reader holds an error every accessor stops here, which makes later reads no-ops; a
  // non-object also yields nothing.
  if (!reader_.ok() || !obj_.is_object()) return nullptr;
  auto it = obj_.find(key);
  // A null value counts as absent, so the out field keeps its earlier value.
  if (it == obj_.end() || it->is_null()) return nullptr;
  return &*it;
}

void JSONFields::Str(const char* key, std::string* out) {
  const nlohmann::json* v = Find(key);
  if (v == nullptr) return;
  if (!v->is_string()) return reader_.Mismatch(*v, Where(key), "string");
  *out = v->get_ref<const std::string&>();
}

void JSONFields::Int(const char* key, int64_t* out) {
  std::optional<int64_t> value;
  OptInt(key, &value);
  if (value) *out = *value;
}

void JSONFields::OptInt(const char* key, std::optional<int64_t>* out) {
  const nlohmann::json* v = Find(key);
  if (v == nullptr) return;
  std::optional<int64_t> value = ToInt64(*v);
  if (!value) return reader_.Mismatch(*v, Where(key), "int64");
  *out = *value;
}

void JSONFields::Bool(const char* key, bool* out) {
  std::optional<bool> value;
  OptBool(key, &value);
  if (value) *out = *value;
}

void JSONFields::OptBool(const char* key, std::optional<bool>* out) {
  const nlohmann::json* v = Find(key);
  if (v == nullptr) return;
  if (!v->is_boolean()) return reader_.Mismatch(*v, Where(key), "bool");
  *out = v->get<bool>();
}

void JSONFields::StrList(const char* key, std::vector<std::string>* out) {
  const nlohmann::json* list = Array(key, "[]string");
  if (list == nullptr) return;
  // The list replaces earlier contents only when the key holds an array; an error partway leaves
  // the elements read before the bad one.
  out->clear();
  out->reserve(list->size());
  for (size_t i = 0; i < list->size(); ++i) {
    const nlohmann::json& item = (*list)[i];
    if (item.is_null()) {
      out->emplace_back();
    } else if (item.is_string()) {
      out->push_back(item.get_ref<const std::string&>());
    } else {
      // With index_elements the element is named by position, so the second element of tags
      // becomes "...tags[1]".
      reader_.Mismatch(item,
                       reader_.wording().index_elements
                           ? fmt::format("{}[{}]", Where(key), i)
                           : Where(key),
                       "string");
      return;
    }
  }
}

const nlohmann::json* JSONFields::Object(const char* key) {
  const nlohmann::json* v = Find(key);
  if (v == nullptr || reader_.Object(*v, Where(key), "object")) return v;
  return nullptr;
}

const nlohmann::json* JSONFields::Array(const char* key,
                                        std::string_view want) {
  const nlohmann::json* v = Find(key);
  if (v == nullptr || reader_.Array(*v, Where(key), want)) return v;
  return nullptr;
}

}  // namespace base
