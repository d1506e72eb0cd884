// A small command-line flag set with the conventions CI scripts already use
// with our other tools: one or two leading dashes, "--name=value" or
// "--name value" for text flags, bare or "=true"/"=false" booleans, parsing
// stops at the first argument that is not a flag. Not thread-safe; build and
// parse it on one thread.
#ifndef ORVIK_CMD_FLAGS_H_
#define ORVIK_CMD_FLAGS_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cmd {

class FlagSet {
 public:
  enum class Outcome {
    kOk,     // all flags parsed
    kHelp,   // -h, -help or --help: print the usage, exit 0
    kError,  // diagnostic() holds a one-line message; print it and the usage
  };

  // `name` is the program name the usage text shows.
  explicit FlagSet(std::string name) : name_(std::move(name)) {}

  // Registers flags. The targets receive their defaults at once and must
  // outlive Parse.
  void String(std::string name, std::string* target, std::string def,
              std::string usage);
  void Bool(std::string name, bool* target, bool def, std::string usage);

  Outcome Parse(const std::vector<std::string>& args);

  // The one-line message of the last failed Parse (no line feed).
  const std::string& diagnostic() const { return diagnostic_; }
  // Arguments left after the first non-flag (or after "--").
  const std::vector<std::string>& args() const { return rest_; }
  // True when the last Parse gave flag `name` a value (even its default).
  bool IsSet(std::string_view name) const;

  // "Usage of <name>:" and one entry per flag, sorted by name, each line
  // ending in a line feed.
  std::string Usage() const;

 private:
  struct Flag {
    std::string name;
    std::string usage;
    std::string def_text;  // the default as shown; empty or "false": hidden
    bool is_bool = false;
    std::string* str_target = nullptr;
    bool* bool_target = nullptr;
    bool set = false;
  };

  // Consumes one flag from rest_. Returns false when parsing should stop
  // (non-flag, "--", help or error); outcome_ says which.
  bool ParseOne();
  Flag* Find(std::string_view name);
  const Flag* Find(std::string_view name) const;

  std::string name_;
  std::vector<Flag> flags_;
  std::vector<std::string> rest_;
  std::string diagnostic_;
  Outcome outcome_ = Outcome::kOk;
};

}  // namespace cmd

#endif  // ORVIK_CMD_FLAGS_H_
