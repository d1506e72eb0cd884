#include "base/json_write.h"

namespace base {
namespace {

// Rewrites nlohmann's output: only string contents can hold these bytes, and
// a backslash in the output always starts an escape pair.
std::string Escape(const std::string& in) {
  std::string out;
  out.reserve(in.size() + in.size() / 16);
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    switch (c) {
      case '\\':
        // The escape's second byte is consumed with it, so a letter b or f after an escaped
        // backslash stays a letter.
        if (i + 1 < in.size()) {
          char n = in[++i];
          if (n == 'b') {
            out += "\\u0008";
          } else if (n == 'f') {
            out += "\\u000c";
          } else {
            out += '\\';
            out += n;
          }
        } else {
          out += c;
        }
        break;
      case '<':
        out += "\\u003c";
        break;
      case '>':
        out += "\\u003e";
        break;
      case '&':
        out += "\\u0026";
        break;
      // Lead byte of the UTF-8 forms of U+2028 and U+2029; any other sequence starting with it is
      // copied unchanged.
      case '\xE2':
        if (i + 2 < in.size() && in[i + 1] == '\x80' &&
            (in[i + 2] == '\xA8' || in[i + 2] == '\xA9')) {
          out += in[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
          i += 2;
        } else {
          out += c;
        }
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace

std::string JSONCompact(const nlohmann::ordered_json& value) {
  // Indent -1 gives one line; non-ASCII text stays raw, and invalid UTF-8 is replaced with U+FFFD
  // instead of throwing.
  return Escape(
      value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

std::string JSONIndented(const nlohmann::ordered_json& value) {
  std::string s = Escape(
      value.dump(2, ' ', false, nlohmann::json::error_handler_t::replace));
  s += '\n';
  return s;
}

}  // namespace base
