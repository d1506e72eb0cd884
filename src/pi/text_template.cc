/*
 * Parses small templates into node trees and renders them against a flat map of dotted field paths
 * to values. Parser walks the text from one "{{" to the next "}}", applies the {{- and -}} trim
 * markers to the literal text beside each action, and keeps a stack of node lists so that a range
 * body collects the nodes up to its {{end}}. Add stores the parsed list under a root node, and
 * Execute walks it recursively. The walk passes a `dot` pointer that is null at top level and
 * points at the current list item inside a range, so fields are looked up only at top level and
 * {{.}} only inside a range.
 */
#include "pi/text_template.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include "base/quote.h"

namespace pi {

// A parsed template is a list of nodes; a range node owns its body.
struct TemplateSet::Node {
  // kText writes `text` as it stands, kField looks `text` up in the data, kDot writes the current
  // range item, and kRange repeats `body` once for each item of the list field named by `text`.
  enum Kind { kText, kField, kDot, kRange } kind = kText;
  std::string text;  // literal text, or the field path without the dot
  // One-based line of the action's "{{", used in render errors; text nodes carry 0 because they
  // never fail.
  int line = 1;
  std::vector<Node> body;  // kRange
};

namespace {

using Node = TemplateSet::Node;

// Only these four characters are removed by the trim markers and around an action's words.
bool isTrimSpace(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

std::string_view trimAction(std::string_view s) {
  while (!s.empty() && isTrimSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isTrimSpace(s.back())) s.remove_suffix(1);
  return s;
}

// ".A.B" -> "A.B"; "." -> ""; anything else is not a field.
std::optional<std::string> fieldPath(std::string_view s) {
  // Accepts a leading dot followed by dot-separated parts of letters, digits and underscores:
  // ".A.B" gives "A.B", and "." gives "", which Parse turns into a kDot node.
  if (s.empty() || s.front() != '.') return std::nullopt;
  if (s == ".") return std::string();
  std::string_view rest = s.substr(1);
  size_t start = 0;
  // The `<=` lets a trailing dot be seen as an empty last part, so ".A." and ".A..B" are both
  // rejected at the empty-part check.
  while (start <= rest.size()) {
    size_t dot = rest.find('.', start);
    std::string_view part = rest.substr(start, dot == std::string_view::npos
                                                   ? std::string_view::npos
                                                   : dot - start);
    if (part.empty()) return std::nullopt;
    // The cast to unsigned char keeps std::isalnum defined for bytes above 127.
    for (char c : part)
      if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_'))
        return std::nullopt;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return std::string(rest);
}

// Holds views only, so the name and text given to the constructor must outlive Parse.
class Parser {
 public:
  Parser(std::string_view set, std::string_view name, std::string_view text)
      : set_(set), name_(name), text_(text) {}

  base::Result<std::vector<Node>> Parse() {
    // Each entry points at a node list, and new nodes always go into the top one. Only the top
    // list is ever appended to, so the pointers below it stay valid while a range body is open.
    std::vector<std::vector<Node>*> stack;
    std::vector<Node> root;
    stack.push_back(&root);
    // Set by a "-}}" marker; it strips the leading white space of the next literal.
    bool trim_next = false;
    size_t pos = 0;
    // The loop leaves through the break once no "{{" is left, after flushing the last literal.
    while (pos <= text_.size()) {
      size_t open = text_.find("{{", pos);
      std::string_view lit = text_.substr(pos, open == std::string_view::npos
                                                   ? std::string_view::npos
                                                   : open - pos);
      if (trim_next)
        while (!lit.empty() && isTrimSpace(lit.front())) lit.remove_prefix(1);
      trim_next = false;
      if (open == std::string_view::npos) {
        appendText(*stack.back(), lit);
        break;
      }
      // The search starts after the "{{", so "{{}}" gives an empty action, which the field check
      // then rejects.
      size_t close = text_.find("}}", open + 2);
      int line = lineAt(open);
      if (close == std::string_view::npos) return fail(line, "unclosed action");
      std::string_view action = text_.substr(open + 2, close - open - 2);
      // A marker needs white space after the '-', so "{{- .X}}" trims and "{{-3}}" does not. For
      // example, "a  {{- .X}}" leaves the literal "a" and the action ".X".
      if (action.size() >= 2 && action[0] == '-' && isTrimSpace(action[1])) {
        while (!lit.empty() && isTrimSpace(lit.back())) lit.remove_suffix(1);
        action.remove_prefix(2);
      }
      if (action.size() >= 2 && action.back() == '-' &&
          isTrimSpace(action[action.size() - 2])) {
        trim_next = true;
        action.remove_suffix(2);
      }
      // The literal is added only after both markers have had their chance to trim it.
      appendText(*stack.back(), lit);
      pos = close + 2;

      std::string_view body = trimAction(action);
      if (body == "end") {
        // Only the root list is left, so there is no open range for this {{end}} to close.
        if (stack.size() == 1) return fail(line, "unexpected {{end}}");
        stack.pop_back();
        continue;
      }
      if (body.starts_with("range ")) {
        auto path = fieldPath(trimAction(body.substr(6)));
        if (!path)
          return fail(line, fmt::format("bad range {}", base::Quote(body)));
        Node node{Node::kRange, *path, line, {}};
        stack.back()->push_back(std::move(node));
        // The new range's body becomes the target until its {{end}} pops it.
        stack.push_back(&stack.back()->back().body);
        continue;
      }
      // Any other action must be a field path, for example ".Title" or ".".
      auto path = fieldPath(body);
      if (!path)
        return fail(line,
                    fmt::format("unexpected {} in command", base::Quote(body)));
      stack.back()->push_back(
          Node{path->empty() ? Node::kDot : Node::kField, *path, line, {}});
    }
    // A range that is still open at the end of the text is reported at the text's last line.
    if (stack.size() != 1) return fail(lineAt(text_.size()), "unexpected EOF");
    return root;
  }

 private:
  // Empty literals are dropped, for example between two adjacent actions or after trimming ate all
  // of the text.
  static void appendText(std::vector<Node>& nodes, std::string_view lit) {
    if (!lit.empty())
      nodes.push_back(Node{Node::kText, std::string(lit), 0, {}});
  }
  int lineAt(size_t offset) const {
    return 1 + static_cast<int>(
                   std::count(text_.begin(), text_.begin() + offset, '\n'));
  }
  std::unexpected<base::Error> fail(int line, std::string_view what) const {
    return base::Fail(fmt::format("template: {}:{}: {}", name_, line, what));
  }

  std::string_view set_;
  std::string_view name_;
  std::string_view text_;
};

// Strings are written verbatim, integers in decimal, and lists through base::FormatList.
void writeValue(const TemplateValue& value, std::string& out) {
  if (const auto* s = std::get_if<std::string>(&value)) {
    out += *s;
  } else if (const auto* n = std::get_if<int64_t>(&value)) {
    out += fmt::to_string(*n);
  } else {
    out += base::FormatList(std::get<std::vector<std::string>>(value));
  }
}

base::Status execute(std::string_view name, const std::vector<Node>& nodes,
                     const TemplateData& data, const std::string* dot,
                     std::string& out) {
  for (const Node& node : nodes) {
    switch (node.kind) {
      case Node::kText:
        out += node.text;
        break;
      case Node::kDot:
        if (dot == nullptr)
          return base::Fail(fmt::format(
              "template: {}:{}: the top-level record cannot be printed", name,
              node.line));
        out += *dot;
        break;
      case Node::kField: {
        if (dot != nullptr)
          return base::Fail(fmt::format(
              "template: {}:{}: can't evaluate field {} in type string", name,
              node.line, node.text));
        auto it = data.find(node.text);
        if (it == data.end())
          return base::Fail(
              fmt::format("template: {}:{}: can't evaluate field {}", name,
                          node.line, node.text));
        writeValue(it->second, out);
        break;
      }
      case Node::kRange: {
        // Inside a range there is no lookup, so a nested range fails with "can't iterate".
        auto it = dot == nullptr ? data.find(node.text) : data.end();
        const auto* list =
            it == data.end()
                ? nullptr
                : std::get_if<std::vector<std::string>>(&it->second);
        if (list == nullptr)
          return base::Fail(
              fmt::format("template: {}:{}: range can't iterate over {}", name,
                          node.line, node.text));
        for (const std::string& item : *list) {
          // The first failing item stops the whole render.
          if (auto st = execute(name, node.body, data, &item, out); !st)
            return st;
        }
        break;
      }
    }
  }
  return base::Ok();
}

}  // namespace

// A parse error leaves the set unchanged. Otherwise the nodes are wrapped in a root node and
// replace any template already stored under the same name.
base::Status TemplateSet::Add(std::string_view name, std::string_view text) {
  Parser parser(name_, name, text);
  auto nodes = parser.Parse();
  if (!nodes) return base::Fail(nodes.error());
  auto root = std::make_shared<Node>();
  root->kind = Node::kRange;
  root->body = std::move(*nodes);
  templates_[std::string(name)] = std::move(root);
  return base::Ok();
}

base::Result<std::string> TemplateSet::Execute(std::string_view name,
                                               const TemplateData& data) const {
  // The transparent comparator lets the string_view key be looked up without building a string.
  auto it = templates_.find(name);
  if (it == templates_.end())
    return base::Fail(
        fmt::format("template: no template {} associated with template {}",
                    base::Quote(name), base::Quote(name_)));
  // Output is built in this local string, so a failed render returns only the error and no partial
  // text.
  std::string out;
  if (auto st = execute(name, it->second->body, data, nullptr, out); !st)
    return base::Fail(st.error());
  return out;
}

}  // namespace pi
