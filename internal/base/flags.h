// Command-line flags in the conventions our commands share: one or two
// leading hyphens, the value after a blank or "=", boolean flags without a
// value (or with "=false"), parsing that stops at the first argument that is
// not a flag or after "--".
//
// A bad flag is reported on the set's output together with the flag list,
// and Parse returns the error, which names the flag with two hyphens
// ("unknown flag --x", "flag --server needs a value"). Everything parsed before the bad flag keeps
// its value, so a command may go on with what it got.
#pragma once

#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/time.h"

namespace vorn::base {

// Returned by Parse for -h, -help, --h or --help when no such flag is
// defined: "flag: help requested". The usage text has been written.
const Error& ErrHelp();

class FlagSet {
 public:
  // name appears in the usage header "Usage of <name>:".
  explicit FlagSet(std::string name);
  ~FlagSet();
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  const std::string& name() const { return name_; }

  // Defines a flag bound to *target, which is set to def at once. usage is
  // the help text; a `backquoted` word in it names the value in the list.
  // Defining a name twice is a programming error and aborts.
  void StringVar(std::string* target, std::string name, std::string def, std::string usage);
  void BoolVar(bool* target, std::string name, bool def, std::string usage);
  // Go integer syntax: sign, 0x / 0o / 0b / leading-0 octal, underscores
  // between digits.
  void IntVar(int* target, std::string name, int def, std::string usage);
  // Go duration text such as "90s" or "1h30m".
  void DurationVar(Duration* target, std::string name, Duration def, std::string usage);

  // Where error lines and the usage text go; nullptr discards them. The
  // default is standard error.
  void SetOutput(std::ostream* out) { out_ = out; }
  // Replaces the usage text written after an error or a help request; an
  // empty function writes none.
  void SetUsage(std::function<void()> usage) {
    usage_ = std::move(usage);
    custom_usage_ = true;
  }

  // Parses args (without the command name).
  Status Parse(std::span<const std::string> args);
  // The arguments left after the flags (after a failure: those after the
  // bad flag).
  const std::vector<std::string>& Args() const { return args_; }

  // "Usage of <name>:" (or "Usage:" without a name) and the flag list.
  void Usage() const;
  // The flag list, sorted by name, as "  --name type\n    \tusage (default x)":
  // the form the usage lines and the error messages use.
  void PrintDefaults() const;

  struct Flag;

 private:
  void Define(std::unique_ptr<Flag> flag);
  Status Failf(std::string message);
  void Write(std::string_view text) const;
  // Parses one argument; false when the flags have ended.
  Result<bool> ParseOne();

  std::string name_;
  std::ostream* out_;
  std::function<void()> usage_;
  bool custom_usage_ = false;
  std::map<std::string, std::unique_ptr<Flag>> flags_;
  std::vector<std::string> args_;
};

}  // namespace vorn::base
