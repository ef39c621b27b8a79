#pragma once

// A command-line flag parser with the conventional grammar: one or two
// leading dashes; a value after "=" or as the next argument; a boolean flag
// takes a value only after "="; a lone "--" ends the flags; parsing stops
// at the first argument that is not a flag.

#include "platform/result.hpp"

#include <string>
#include <vector>

namespace platform {

class FlagSet {
public:
  explicit FlagSet(std::string programName);

  // The pointers must outlive parse(); they receive the defaults at once.
  void stringFlag(std::string name, std::string *target, std::string defaultValue,
                  std::string usage);
  void boolFlag(std::string name, bool *target, bool defaultValue, std::string usage);

  enum class Outcome { Parsed, Help, Failed };
  struct ParseResult {
    Outcome outcome;
    std::string message; // the parser's message when Failed
  };
  // args excludes the program name.
  ParseResult parse(const std::vector<std::string> &args);

  // "Usage of <program>:" and one entry per flag in name order.
  std::string usage() const;

private:
  struct Flag {
    std::string name;
    std::string usage;
    std::string defaultText;
    bool isBool;
    std::string *text;
    bool *boolean;
  };
  const Flag *find(const std::string &name) const;

  std::string program_;
  std::vector<Flag> flags_;
};

} // namespace platform
