/*
 * Binds named string and boolean flags to variables the caller owns, fills them from an argument
 * list and renders the help text. Registering a flag writes its default at once, so parsing writes
 * only to the flags it meets. Arguments are taken left to right, and values stored before a
 * failure or a help request stay stored.
 */
#include "platform/flags.hpp"
#include "platform/ascii.hpp"

#include <algorithm>

namespace platform {

namespace {

// Leaves out untouched when no spelling matches exactly ("tRUE" does not), so a refused value
// keeps the flag's earlier setting.
bool parseBool(const std::string &text, bool &out) {
  static const char *const trueTexts[] = {"1", "t", "T", "TRUE", "true", "True"};
  static const char *const falseTexts[] = {"0", "f", "F", "FALSE", "false", "False"};
  for (const char *t : trueTexts) {
    if (text == t) {
      out = true;
      return true;
    }
  }
  for (const char *t : falseTexts) {
    if (text == t) {
      out = false;
      return true;
    }
  }
  return false;
}

} // namespace

FlagSet::FlagSet(std::string programName) : program_(std::move(programName)) {}

void FlagSet::stringFlag(std::string name, std::string *target, std::string defaultValue,
                         std::string usage) {
  *target = defaultValue;
  // The target got its copy first, because the default is moved from here.
  flags_.push_back(
      Flag{std::move(name), std::move(usage), std::move(defaultValue), false, target, nullptr});
}

void FlagSet::boolFlag(std::string name, bool *target, bool defaultValue, std::string usage) {
  *target = defaultValue;
  flags_.push_back(Flag{std::move(name), std::move(usage), defaultValue ? "true" : "false", true,
                        nullptr, target});
}

// The pointer leads into flags_, so registering another flag may invalidate it. Of two flags with
// one name, the first registered is found.
const FlagSet::Flag *FlagSet::find(const std::string &name) const {
  for (const auto &f : flags_) {
    if (f.name == name)
      return &f;
  }
  return nullptr;
}

FlagSet::ParseResult FlagSet::parse(const std::vector<std::string> &args) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string &arg = args[i];
    // A lone "-" or an empty argument is no flag and ends the parsing too.
    if (arg.size() < 2 || arg[0] != '-')
      break;
    std::size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2)
        break; // "--" ends the flags
    }
    std::string name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=')
      return {Outcome::Failed, "bad flag syntax: " + arg};
    std::string value;
    bool hasValue = false;
    // Split at the first "=": "-a=b=c" gives "b=c", and "-a=" gives an empty value, which hasValue
    // tells from a missing one.
    if (const auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      hasValue = true;
    }
    const Flag *flag = find(name);
    if (flag == nullptr) {
      // Checked only after the lookup, so a program can register its own "h" or "help".
      if (name == "help" || name == "h")
        return {Outcome::Help, {}};
      return {Outcome::Failed, "flag provided but not defined: -" + name};
    }
    if (flag->isBool) {
      if (!hasValue) {
        *flag->boolean = true;
        continue;
      }
      if (!parseBool(value, *flag->boolean))
        return {Outcome::Failed,
                "invalid boolean value " + quoteText(value) + " for -" + name + ": parse error"};
      continue;
    }
    if (!hasValue) {
      if (i + 1 >= args.size())
        return {Outcome::Failed, "flag needs an argument: -" + name};
      // Taken whatever it looks like: "-name -x" stores "-x".
      value = args[++i];
    }
    *flag->text = value;
  }
  return {Outcome::Parsed, {}};
}

std::string FlagSet::usage() const {
  std::vector<const Flag *> sorted;
  for (const auto &f : flags_)
    sorted.push_back(&f);
  std::sort(sorted.begin(), sorted.end(),
            [](const Flag *a, const Flag *b) { return a->name < b->name; });
  std::string out = "Usage of " + program_ + ":\n";
  for (const Flag *f : sorted) {
    // "  -v" is 4 characters and stays on one line; " string" makes every string flag too long for
    // that.
    std::string line = "  -" + f->name;
    if (!f->isBool)
      line += " string";
    // Short entries keep their usage on the same line after a tab.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    line += f->usage;
    const bool isZero = f->isBool ? f->defaultText == "false" : f->defaultText.empty();
    if (!isZero)
      line += " (default " + (f->isBool ? f->defaultText : quoteText(f->defaultText)) + ")";
    out += line + "\n";
  }
  return out;
}

} // namespace platform
