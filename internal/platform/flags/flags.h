#pragma once
// A flag set with the rules and usage listing of Go's standard flag package.
//   -name / --name, -name=value or -name value; booleans only -b, -b=true/false;
//   parsing stops at the first non-flag, a lone "-", or after "--" (consumed).
// Usage listing: "Usage of NAME:\n" then the flags alphabetically, each
//   "  -name kind" + ("\t" if that is <= 4 bytes, else "\n    \t") + help
//   + " (default X)" when the default is not the zero value + "\n".
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "internal/platform/error/error.h"
#include "internal/platform/text/text.h"

namespace kelvra::platform {

class FlagSet {
 public:
  explicit FlagSet(std::string name);
  ~FlagSet();
  FlagSet(FlagSet&&) noexcept;
  FlagSet& operator=(FlagSet&&) noexcept;

  // Definitions return a pointer to storage owned by the flag set; it holds the default
  // until Parse changes it.
  std::string* String(const std::string& name, const std::string& def, const std::string& help);
  bool* Bool(const std::string& name, bool def, const std::string& help);
  int* Int(const std::string& name, int def, const std::string& help);
  int64_t* Int64(const std::string& name, int64_t def, const std::string& help);
  uint64_t* Uint(const std::string& name, uint64_t def, const std::string& help);
  double* Float64(const std::string& name, double def, const std::string& help);
  Duration* DurationVar(const std::string& name, Duration def, const std::string& help);
  // A flag that may be given more than once; each value is appended (Go's flag.Func).
  std::vector<std::string>* Strings(const std::string& name, const std::string& help);

  enum class Outcome { Ok, Help, Error };
  struct ParseResult {
    Outcome outcome = Outcome::Ok;
    std::string error;  // e.g. "flag provided but not defined: -x"
  };
  // Parses without printing or exiting.
  ParseResult Parse(const std::vector<std::string>& args);
  // Go's ExitOnError: on -h/-help prints the usage to stderr and exits 0; on an error prints
  // the complaint, then the usage, to stderr and exits 2.
  void ParseOrExit(const std::vector<std::string>& args);

  // Positional arguments left after parsing.
  const std::vector<std::string>& Args() const { return args_; }
  // Was the flag given on the command line?
  bool IsSet(const std::string& name) const;

  // The default listing ("  -name kind\n    \thelp (default X)\n" ...), without the header.
  std::string DefaultsText() const;
  // The full usage: the custom usage function's text if set, else "Usage of NAME:\n" + defaults.
  std::string UsageText() const;
  // Replace the usage text (Go's fs.Usage); it is printed for -h and on errors.
  void SetUsage(std::function<std::string()> usage) { usage_ = std::move(usage); }
  const std::string& Name() const { return name_; }

 private:
  struct Flag;
  std::string name_;
  std::map<std::string, std::unique_ptr<Flag>> flags_;
  std::vector<std::string> args_;
  std::vector<std::string> set_;
  std::function<std::string()> usage_;
};

}  // namespace kelvra::platform
