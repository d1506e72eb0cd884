/*
 * A small command-line flag parser. String and Bool register a flag, write its default into the
 * target at once and keep the default text for Usage. Parse clears every flag's set mark, then
 * ParseOne consumes leading arguments from rest_ one flag at a time until an argument that is not
 * a flag, a lone "--", or an error, leaving outcome_, diagnostic_ and the remaining arguments for
 * the caller. Flags take one or two dashes and an optional =value.
 */
#include "cmd/flags.h"

#include <algorithm>

#include "base/parse.h"
#include "base/quote.h"

namespace cmd {

void FlagSet::String(std::string name, std::string* target, std::string def,
                     std::string usage) {
  *target = def;
  flags_.push_back(Flag{std::move(name), std::move(usage), std::move(def),
                        false, target, nullptr});
}

void FlagSet::Bool(std::string name, bool* target, bool def,
                   std::string usage) {
  *target = def;
  flags_.push_back(Flag{std::move(name), std::move(usage),
                        def ? "true" : "false", true, nullptr, target});
}

FlagSet::Flag* FlagSet::Find(std::string_view name) {
  for (Flag& f : flags_) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

const FlagSet::Flag* FlagSet::Find(std::string_view name) const {
  for (const Flag& f : flags_) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

bool FlagSet::IsSet(std::string_view name) const {
  const Flag* f = Find(name);
  return f != nullptr && f->set;
}

FlagSet::Outcome FlagSet::Parse(const std::vector<std::string>& args) {
  // Clearing set lets a FlagSet parse again; targets keep the values of an earlier parse.
  for (Flag& f : flags_) f.set = false;
  rest_ = args;
  diagnostic_.clear();
  outcome_ = Outcome::kOk;
  while (ParseOne()) {
  }
  return outcome_;
}

bool FlagSet::ParseOne() {
  if (rest_.empty()) return false;
  const std::string s = rest_.front();
  // A lone "-" or any argument without a leading dash ends flag parsing and stays in rest_.
  if (s.size() < 2 || s[0] != '-') return false;
  size_t dashes = 1;
  if (s[1] == '-') {
    dashes = 2;
    if (s.size() == 2) {  // "--" ends the flags and is consumed
      rest_.erase(rest_.begin());
      return false;
    }
  }
  std::string name = s.substr(dashes);
  // Rejects forms like ---x and -=x; the argument stays in rest_, since it is erased only below.
  if (name.empty() || name[0] == '-' || name[0] == '=') {
    diagnostic_ = "bad flag syntax: " + s;
    outcome_ = Outcome::kError;
    return false;
  }
  rest_.erase(rest_.begin());

  std::optional<std::string> value;
  if (size_t eq = name.find('='); eq != std::string::npos) {
    value = name.substr(eq + 1);
    name.resize(eq);
  }

  Flag* flag = Find(name);
  if (flag == nullptr) {
    // help and h give kHelp only when they are not registered as flags themselves.
    if (name == "help" || name == "h") {
      outcome_ = Outcome::kHelp;
    } else {
      diagnostic_ = "flag provided but not defined: -" + name;
      outcome_ = Outcome::kError;
    }
    return false;
  }

  if (flag->is_bool) {
    // A bare boolean flag means true; false must be written as -flag=false, because the next
    // argument is never taken.
    if (!value) {
      *flag->bool_target = true;
      flag->set = true;
      return true;
    }
    std::optional<bool> b = base::ParseBool(*value);
    if (!b) {
      diagnostic_ = "invalid boolean value " + base::Quote(*value) + " for -" +
                    name + ": parse error";
      outcome_ = Outcome::kError;
      return false;
    }
    *flag->bool_target = *b;
    flag->set = true;
    return true;
  }

  // A text flag takes the next argument even when it looks like a flag.
  if (!value && !rest_.empty()) {
    // For example, -mode --x stores "--x" in mode.
    value = rest_.front();
    rest_.erase(rest_.begin());
  }
  if (!value) {
    diagnostic_ = "flag needs an argument: -" + name;
    outcome_ = Outcome::kError;
    return false;
  }
  *flag->str_target = *value;
  flag->set = true;
  return true;
}

std::string FlagSet::Usage() const {
  std::string out = "Usage of " + name_ + ":\n";
  std::vector<const Flag*> sorted;
  for (const Flag& f : flags_) sorted.push_back(&f);
  std::sort(sorted.begin(), sorted.end(),
            [](const Flag* a, const Flag* b) { return a->name < b->name; });
  for (const Flag* f : sorted) {
    out += "  -" + f->name;
    if (!f->is_bool) out += " string";
    out += "\n    \t";
    // Multi-line help keeps its indentation on every line.
    for (char c : f->usage) {
      out += c;
      if (c == '\n') out += "    \t";
    }
    // A default is shown only when it is not the zero value, false for bools or empty for strings;
    // strings are quoted, as in (default "rpc").
    if (f->is_bool ? f->def_text != "false" : !f->def_text.empty()) {
      if (f->is_bool) {
        out += " (default " + f->def_text + ")";
      } else {
        out += " (default " + base::Quote(f->def_text) + ")";
      }
    }
    out += "\n";
  }
  return out;
}

}  // namespace cmd
