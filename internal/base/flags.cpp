/*
 * Parses command-line flags into variables owned by the caller. Each definition writes the default
 * to its target and stores a Flag whose set function converts text and assigns it, so the parser
 * itself needs to know only whether a flag is boolean. Parse copies the arguments and calls
 * ParseOne until the flags end. ParseOne takes handled arguments off the front of args_, and what
 * remains is what Args() returns. Bad syntax, names and values go through Failf, which writes the
 * message and the usage before the error is returned. Targets must outlive parsing, because the
 * set functions hold plain pointers to them.
 */
#include "internal/base/flags.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <limits>
#include <optional>

#include "internal/base/quote.h"

namespace vorn::base {

// Built on first use, so it does not depend on the initialisation order of other files, and then
// shared by all callers.
const Error& ErrHelp() {
  static const Error err = Error::Sentinel("flag: help requested");
  return err;
}

namespace {

constexpr std::string_view kParseError = "parse error";
constexpr std::string_view kRangeError = "value out of range";

// Handles ASCII only and ignores the locale. Other bytes, negative char values included, pass
// through unchanged.
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Whether the underscores in s only separate digits (or a base prefix from a
// digit), as Go's integer syntax requires.
bool UnderscoresOK(std::string_view s) {
  // Class of the previous character: '^' at the start, '0' for a digit or base prefix, '_' for an
  // underscore, '!' for anything else. An underscore is accepted only after '0', so "1_000" passes
  // while "_1" and "1__0" fail.
  char saw = '^';
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' && (Lower(s[1]) == 'b' || Lower(s[1]) == 'o' || Lower(s[1]) == 'x')) {
    i = 2;
    // The prefix counts as a digit, which allows "0x_ff".
    saw = '0';
    hex = Lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    const char c = Lower(s[i]);
    if ((c >= '0' && c <= '9') || (hex && c >= 'a' && c <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  // An underscore at the end, as in "1_", has no digit after it.
  return saw != '_';
}

// Go's integer syntax with the base taken from the prefix; the error text is
// the one the flag message carries.
Result<int64_t> ParseInt(std::string_view s) {
  if (s.empty()) return Fail(Error(std::string(kParseError)));
  std::string_view digits = s;
  bool negative = false;
  if (digits[0] == '+' || digits[0] == '-') {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  int base = 10;
  // A lone "0" is too short for this branch and stays decimal. "010" loses its first zero and is
  // read in base 8 as 8, while "08" fails below because 8 is not an octal digit.
  if (digits.size() >= 2 && digits[0] == '0') {
    switch (Lower(digits[1])) {
      case 'x': base = 16; digits.remove_prefix(2); break;
      case 'o': base = 8; digits.remove_prefix(2); break;
      case 'b': base = 2; digits.remove_prefix(2); break;
      default: base = 8; digits.remove_prefix(1); break;
    }
  }
  // The underscore check gets the whole text, not the stripped digits: "0x_ff" is valid, but its
  // remainder "_ff" alone would be refused. A bare "0x" or "-" leaves no digits.
  if (digits.empty() || !UnderscoresOK(s)) return Fail(Error(std::string(kParseError)));
  // Accumulate the magnitude; the most negative value is one beyond the most positive.
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  uint64_t v = 0;
  bool overflow = false;
  for (char c : digits) {
    if (c == '_') continue;
    const char l = Lower(c);
    int d;
    if (l >= '0' && l <= '9') {
      d = l - '0';
    } else if (l >= 'a' && l <= 'z') {
      // Letters count from 10 to 35 here, and the check against base rejects those that don't fit,
      // such as 'g' (16) in hexadecimal.
      d = l - 'a' + 10;
    } else {
      return Fail(Error(std::string(kParseError)));
    }
    if (d >= base) return Fail(Error(std::string(kParseError)));
    // Rearranged from v * base + d > limit so that the test itself can't wrap. For
    // 9223372036854775808, the last step compares 922337203685477580 with (limit - 8) / 10 =
    // 922337203685477579 and reports overflow. Scanning goes on after that, so a bad character
    // further on still gives a parse error.
    if (v > (limit - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base)) overflow = true;
    if (!overflow) v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
  }
  if (overflow) return Fail(Error(std::string(kRangeError)));
  // Negating as unsigned also works for a magnitude of 2^63, which becomes the smallest int64_t.
  // Negating that as a signed value would overflow.
  return negative ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
}

// Only these exact spellings count. "yes" or "tRUE" gives nullopt, which is distinct from false.
std::optional<bool> ParseBool(std::string_view s) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (s == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (s == f) return false;
  }
  return std::nullopt;
}

}  // namespace

// One defined flag. The text fields serve the usage list, while is_bool and set drive parsing. A
// failing set leaves the target as it was.
struct FlagSet::Flag {
  std::string name;
  std::string usage;
  std::string def_value;   // the default as text
  std::string zero_value;  // what the type's zero value reads as
  std::string type_name;   // shown after the name in the list; "" for bools
  bool is_bool = false;
  bool quote_default = false;
  std::function<Status(std::string_view)> set;
};

FlagSet::FlagSet(std::string name) : name_(std::move(name)), out_(&std::cerr) {}
// Defined here, where Flag is a complete type, because destroying the map's unique_ptr<Flag>
// values requires it.
FlagSet::~FlagSet() = default;

void FlagSet::Define(std::unique_ptr<Flag> flag) {
  if (flags_.contains(flag->name)) {
    // Goes to stderr and not to out_, which may be null, so the reason for the abort is still
    // visible.
    std::fprintf(stderr, "%s flag redefined: %s\n", name_.c_str(), flag->name.c_str());
    std::abort();
  }
  std::string key = flag->name;
  flags_.emplace(std::move(key), std::move(flag));
}

void FlagSet::StringVar(std::string* target, std::string name, std::string def, std::string usage) {
  *target = def;
  auto f = std::make_unique<Flag>();
  f->name = std::move(name);
  f->usage = std::move(usage);
  // Moved only now, after the target received its copy.
  f->def_value = std::move(def);
  f->type_name = "string";
  f->quote_default = true;
  f->set = [target](std::string_view v) -> Status {
    *target = std::string(v);
    return Ok();
  };
  Define(std::move(f));
}

void FlagSet::BoolVar(bool* target, std::string name, bool def, std::string usage) {
  *target = def;
  auto f = std::make_unique<Flag>();
  f->name = std::move(name);
  f->usage = std::move(usage);
  // type_name stays empty for a boolean, so the list shows the bare flag name.
  f->def_value = def ? "true" : "false";
  f->zero_value = "false";
  f->is_bool = true;
  f->set = [target](std::string_view v) -> Status {
    auto b = ParseBool(v);
    if (!b) return Fail(Error(std::string(kParseError)));
    *target = *b;
    return Ok();
  };
  Define(std::move(f));
}

void FlagSet::IntVar(int* target, std::string name, int def, std::string usage) {
  *target = def;
  auto f = std::make_unique<Flag>();
  f->name = std::move(name);
  f->usage = std::move(usage);
  f->def_value = std::to_string(def);
  f->zero_value = "0";
  f->type_name = "int";
  f->set = [target](std::string_view v) -> Status {
    auto n = ParseInt(v);
    if (!n) return Fail(n.error());
    // ParseInt works in 64 bits, so 2147483648 gets through it and has to be refused here, before
    // the cast.
    if (*n < std::numeric_limits<int>::min() || *n > std::numeric_limits<int>::max()) {
      return Fail(Error(std::string(kRangeError)));
    }
    *target = static_cast<int>(*n);
    return Ok();
  };
  Define(std::move(f));
}

void FlagSet::DurationVar(Duration* target, std::string name, Duration def, std::string usage) {
  *target = def;
  auto f = std::make_unique<Flag>();
  f->name = std::move(name);
  f->usage = std::move(usage);
  // The default is shown in normalised form: one hour reads "1h0m0s".
  f->def_value = FormatDuration(def);
  f->zero_value = "0s";
  f->type_name = "duration";
  f->set = [target](std::string_view v) -> Status {
    auto d = ParseDuration(v);
    // Replaces ParseDuration's own error, so a bad duration reads the same as a bad integer in the
    // flag message.
    if (!d) return Fail(Error(std::string(kParseError)));
    *target = *d;
    return Ok();
  };
  Define(std::move(f));
}

void FlagSet::Write(std::string_view text) const {
  if (out_ != nullptr) out_->write(text.data(), static_cast<std::streamsize>(text.size())) << std::flush;
}

void FlagSet::Usage() const {
  // The separate boolean is needed because an empty usage_ can also be a choice, meaning that
  // nothing is written.
  if (custom_usage_) {
    if (usage_) usage_();
    return;
  }
  Write(name_.empty() ? "Usage:\n" : "Usage of " + name_ + ":\n");
  PrintDefaults();
}

void FlagSet::PrintDefaults() const {
  for (const auto& [name, f] : flags_) {
    std::string line = "  --" + name;
    // A `quoted` word in the usage names the value; otherwise the type does.
    std::string usage = f->usage;
    std::string value_name = f->type_name;
    // "look back `N` days" gives the value name N and the text "look back N days". A single
    // backquote without a partner leaves the text and the type name alone.
    if (size_t open = usage.find('`'); open != std::string::npos) {
      if (size_t close = usage.find('`', open + 1); close != std::string::npos) {
        value_name = usage.substr(open + 1, close - open - 1);
        usage = usage.substr(0, open) + value_name + usage.substr(close + 1);
      }
    }
    // Two blanks, two hyphens and one letter make 5 characters. So "  --v" is followed by its help
    // after a tab, and any longer entry puts the help on a new line.
    if (!value_name.empty()) line += " " + value_name;
    // One-letter flags without a value name keep their help on the same line.
    line += line.size() <= 5 ? "\t" : "\n    \t";
    for (char c : usage) {
      line += c;
      if (c == '\n') line += "    \t";
    }
    // Compared as text, so zero_value must be spelled exactly as the type's zero would be in
    // def_value.
    if (f->def_value != f->zero_value) {
      line += " (default " + (f->quote_default ? GoQuote(f->def_value) : f->def_value) + ")";
    }
    Write(line + "\n");
  }
}

Status FlagSet::Failf(std::string message) {
  Write(message + "\n");
  Usage();
  return Fail(Error(std::move(message)));
}

Status FlagSet::Parse(std::span<const std::string> args) {
  args_.assign(args.begin(), args.end());
  for (;;) {
    auto more = ParseOne();
    if (!more) return Fail(more.error());
    if (!*more) return Ok();
  }
}

Result<bool> FlagSet::ParseOne() {
  if (args_.empty()) return false;
  // A copy, because the front element is erased below while its text is still needed.
  const std::string s = args_.front();
  // An empty argument, a lone "-" or plain text ends the flags and stays in args_ for the caller.
  if (s.size() < 2 || s[0] != '-') return false;
  size_t hyphens = 1;
  if (s[1] == '-') {
    hyphens = 2;
    if (s.size() == 2) {  // "--" ends the flags
      args_.erase(args_.begin());
      return false;
    }
  }
  std::string name = s.substr(hyphens);
  if (name.empty() || name[0] == '-' || name[0] == '=') return Fail(Failf("bad flag syntax: " + s).error());
  args_.erase(args_.begin());

  std::optional<std::string> value;
  // Only the first '=' splits, so "--server=a=b" sets "a=b". "--days=" carries an empty value,
  // which is not the same as having none.
  if (size_t eq = name.find('=', 1); eq != std::string::npos) {
    value = name.substr(eq + 1);
    name.resize(eq);
  }
  // Looked up before the help names are tried, so a set that defines its own "h" gets an ordinary
  // flag.
  auto it = flags_.find(name);
  if (it == flags_.end()) {
    if (name == "help" || name == "h") {
      Usage();
      return Fail(ErrHelp());
    }
    return Fail(Failf("unknown flag --" + name).error());
  }
  Flag& f = *it->second;
  // A boolean never takes the next argument: in "--v false", the word "false" is the first
  // non-flag and ends parsing.
  if (f.is_bool) {
    if (auto st = f.set(value.value_or("true")); !st) {
      // Reading *value is valid here. Without a value, "true" was used, and that always parses.
      return Fail(Failf("invalid value " + GoQuote(*value) + " for --" + name + ": use true or false").error());
    }
    return true;
  }
  if (!value) {
    if (args_.empty()) return Fail(Failf("flag --" + name + " needs a value").error());
    // The next argument is taken whatever it looks like, so "--server -- x" sets the value to
    // "--", and "-days -7" works.
    value = args_.front();
    args_.erase(args_.begin());
  }
  if (auto st = f.set(*value); !st) {
    return Fail(Failf("invalid value " + GoQuote(*value) + " for --" + name + ": " + st.error().Message()).error());
  }
  return true;
}

}  // namespace vorn::base
