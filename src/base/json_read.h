// Reading JSON that a server or the agent sent: parsing, and a reader of
// fields that keeps the first type error. Errors say what is wrong and where,
// never the text itself: an answer may echo anything, the token included.
// The functions are pure and thread-safe; a JSONReader belongs to one decode.
#ifndef ORVIK_BASE_JSON_READ_H_
#define ORVIK_BASE_JSON_READ_H_

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace base {

// The first JSON value of `text`; what follows it is never looked at. Blank
// text fails with "EOF", invalid JSON with the parser's description of the
// problem and its position. With `repair_utf8`, invalid UTF-8 becomes U+FFFD
// instead of failing the whole answer.
Result<nlohmann::json> ParseFirstJSON(std::string_view text, bool repair_utf8);

// The message of a JSON library exception without its tag and without the
// input excerpt that parse errors carry ("; last read: '...'").
std::string JSONErrorText(const nlohmann::json::exception& e);

// How a decoder words a value of the wrong JSON type:
// "<verb> <kind> into <where> of type <want>".
struct JSONWording {
  std::string_view verb;       // "cannot unmarshal", "cannot decode"...
  std::string_view bool_kind;  // the kind named for true and false
  // An element of a list is named "<where>[<index>]" rather than "<where>".
  bool index_elements = false;
};

// "<verb> <kind of v> into <where> of type <want>".
Error JSONTypeError(const JSONWording& wording, const nlohmann::json& v,
                    std::string_view where, std::string_view want);

class JSONFields;

// Reads decoded JSON into records and keeps the first error. A missing key or
// null leaves its field as it is; a value of another JSON type is an error.
// Once an error is kept every later read does nothing, so a decoder is a flat
// list of reads ended by Done(). One per decode; not thread-safe.
class JSONReader {
 public:
  explicit JSONReader(const JSONWording& wording) : wording_(wording) {}
  JSONReader(const JSONReader&) = delete;
  JSONReader& operator=(const JSONReader&) = delete;

  const JSONWording& wording() const { return wording_; }
  bool ok() const { return !err_.has_value(); }
  // Ok, or the first error.
  Status Done() const;

  // Keeps `err` unless an error is kept already.
  void Fail(Error err);
  // Keeps "<verb> <kind of v> into <where> of type <want>".
  void Mismatch(const nlohmann::json& v, std::string_view where,
                std::string_view want);

  // Whether `v` is an object (an array) to read. Null is not, without an
  // error; any other value is a mismatch at `where` of type `want`.
  bool Object(const nlohmann::json& v, std::string_view where,
              std::string_view want);
  bool Array(const nlohmann::json& v, std::string_view where,
             std::string_view want);

  // The keys of `obj` (an object; anything else has none), each named
  // "<prefix><key>" in errors.
  JSONFields Fields(const nlohmann::json& obj, std::string prefix);

 private:
  const JSONWording& wording_;
  std::optional<Error> err_;
};

// The keys of one JSON object, read through a JSONReader.
class JSONFields {
 public:
  JSONFields(JSONReader& reader, const nlohmann::json& obj, std::string prefix)
      : reader_(reader), obj_(obj), prefix_(std::move(prefix)) {}

  JSONReader& reader() const { return reader_; }
  // How errors name `key`.
  std::string Where(std::string_view key) const;

  // The value of `key`; nullptr when it is absent or null, when the value
  // read is no object, or once the reader holds an error.
  const nlohmann::json* Find(const char* key) const;

  void Str(const char* key, std::string* out);
  void Int(const char* key, int64_t* out);  // integers that fit int64
  void OptInt(const char* key, std::optional<int64_t>* out);
  void Bool(const char* key, bool* out);
  void OptBool(const char* key, std::optional<bool>* out);
  // A list of text; a null element reads as empty text.
  void StrList(const char* key, std::vector<std::string>* out);
  // An object-valued (array-valued) key, or nullptr when absent, null or of
  // another type (a mismatch of type "object" / `want`).
  const nlohmann::json* Object(const char* key);
  const nlohmann::json* Array(const char* key, std::string_view want);

 private:
  JSONReader& reader_;
  const nlohmann::json& obj_;
  std::string prefix_;
};

}  // namespace base

#endif  // ORVIK_BASE_JSON_READ_H_
