// A small text-template engine for the stored prompts: literal text with
// {{.Field}} / {{.A.B}} insertions, {{range .List}}...{{.}}...{{end}} over
// lists of text, and {{- / -}} trimming of the white space beside an action.
// Inserted values are written verbatim. A parsed TemplateSet is immutable and
// may be rendered from several threads.
#ifndef ORVIK_PI_TEXT_TEMPLATE_H_
#define ORVIK_PI_TEXT_TEMPLATE_H_

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"

namespace pi {

// A record flattened to dotted field paths ("MR.IID").
using TemplateValue =
    std::variant<std::string, int64_t, std::vector<std::string>>;
using TemplateData = std::map<std::string, TemplateValue, std::less<>>;

class TemplateSet {
 public:
  explicit TemplateSet(std::string name) : name_(std::move(name)) {}

  // Parses `text` and files it under `name`.
  base::Status Add(std::string_view name, std::string_view text);
  // Renders template `name` with `data`; fails on an unknown template, an
  // unknown field or a value of the wrong kind.
  base::Result<std::string> Execute(std::string_view name,
                                    const TemplateData& data) const;

  struct Node;

 private:
  std::string name_;
  std::map<std::string, std::shared_ptr<const Node>, std::less<>> templates_;
};

}  // namespace pi

#endif  // ORVIK_PI_TEXT_TEMPLATE_H_
