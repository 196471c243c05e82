#include "internal/envfile/envfile.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <set>

#include "internal/base/files.h"

namespace vorn::envfile {
namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }
bool IsKeyStart(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool IsKeyChar(char c) { return IsKeyStart(c) || (c >= '0' && c <= '9') || c == '.'; }

// A cursor over the whole file; quoted values may run across lines, so the
// parser works on the text rather than on split lines.
class Parser {
 public:
  explicit Parser(std::string text) : s_(std::move(text)) {}

  base::Result<Entries> Run() {
    Entries out;
    while (i_ < s_.size()) {
      SkipBlanks();
      if (AtLineEnd()) {
        NextLine();
        continue;
      }
      if (s_[i_] == '#') {
        SkipToLineEnd();
        NextLine();
        continue;
      }
      auto entry = Entry();
      if (!entry) return base::Fail(entry.error());
      out.push_back(std::move(*entry));
      NextLine();
    }
    return out;
  }

 private:
  bool AtLineEnd() const { return i_ >= s_.size() || s_[i_] == '\n'; }
  void SkipBlanks() {
    while (i_ < s_.size() && IsBlank(s_[i_])) ++i_;
  }
  void SkipToLineEnd() {
    while (!AtLineEnd()) ++i_;
  }
  void NextLine() {
    if (i_ < s_.size()) ++i_;  // the '\n'
    ++line_;
  }
  base::Error Bad(std::string_view what) const { return base::Errorf("line {}: {}", line_, what); }

  base::Result<std::pair<std::string, std::string>> Entry() {
    if (s_.compare(i_, 6, "export") == 0 && i_ + 6 < s_.size() && IsBlank(s_[i_ + 6])) {
      i_ += 6;
      SkipBlanks();
    }
    if (i_ >= s_.size() || !IsKeyStart(s_[i_])) return base::Fail(Bad("expected a variable name"));
    const size_t key_start = i_;
    while (i_ < s_.size() && IsKeyChar(s_[i_])) ++i_;
    std::string key = s_.substr(key_start, i_ - key_start);
    SkipBlanks();
    if (i_ >= s_.size() || s_[i_] != '=') return base::Fail(Bad("expected '=' after " + key));
    ++i_;
    SkipBlanks();
    auto value = Value();
    if (!value) return base::Fail(value.error());
    return std::pair{std::move(key), std::move(*value)};
  }

  base::Result<std::string> Value() {
    if (i_ < s_.size() && (s_[i_] == '\'' || s_[i_] == '"')) {
      auto v = s_[i_] == '\'' ? SingleQuoted() : DoubleQuoted();
      if (!v) return v;
      SkipBlanks();
      if (i_ < s_.size() && s_[i_] == '#') SkipToLineEnd();
      if (!AtLineEnd()) return base::Fail(Bad("unexpected text after the quoted value"));
      return v;
    }
    const size_t start = i_;
    size_t end = start;
    while (!AtLineEnd()) {
      if (s_[i_] == '#' && i_ > start && IsBlank(s_[i_ - 1])) {
        SkipToLineEnd();
        break;
      }
      ++i_;
      end = i_;
    }
    while (end > start && IsBlank(s_[end - 1])) --end;
    return s_.substr(start, end - start);
  }

  base::Result<std::string> SingleQuoted() {
    const int start_line = line_;
    ++i_;
    std::string v;
    for (; i_ < s_.size(); ++i_) {
      if (s_[i_] == '\'') {
        ++i_;
        return v;
      }
      if (s_[i_] == '\n') ++line_;
      v.push_back(s_[i_]);
    }
    return base::Failf("line {}: unterminated quoted value", start_line);
  }

  base::Result<std::string> DoubleQuoted() {
    const int start_line = line_;
    ++i_;
    std::string v;
    for (; i_ < s_.size(); ++i_) {
      char c = s_[i_];
      if (c == '"') {
        ++i_;
        return v;
      }
      if (c == '\\' && i_ + 1 < s_.size()) {
        char e = s_[++i_];
        switch (e) {
          case 'n': v.push_back('\n'); continue;
          case 'r': v.push_back('\r'); continue;
          case 't': v.push_back('\t'); continue;
          case '"': v.push_back('"'); continue;
          case '\\': v.push_back('\\'); continue;
          default: v.push_back('\\'); c = e; break;
        }
      }
      if (c == '\n') ++line_;
      v.push_back(c);
    }
    return base::Failf("line {}: unterminated quoted value", start_line);
  }

  std::string s_;
  size_t i_ = 0;
  int line_ = 1;
};

std::string Normalize(std::string_view content) {
  if (content.starts_with("\xEF\xBB\xBF")) content.remove_prefix(3);
  std::string out;
  out.reserve(content.size());
  for (size_t i = 0; i < content.size(); ++i) {
    if (content[i] == '\r' && i + 1 < content.size() && content[i + 1] == '\n') continue;
    out.push_back(content[i]);
  }
  return out;
}

std::string Parent(const std::string& dir) {
  size_t slash = dir.find_last_of('/');
  if (slash == std::string::npos) return dir;
  return slash == 0 ? "/" : dir.substr(0, slash);
}

}  // namespace

base::Result<Entries> Parse(std::string_view content) { return Parser(Normalize(content)).Run(); }

base::Status Load(const std::string& path, Kept kept) {
  auto content = base::ReadFile(path);
  if (!content) return base::Fail(content.error());
  auto entries = Parse(*content);
  if (!entries) return base::Fail(base::Wrap(entries.error(), "{}", path));
  // Decide what was set before touching anything, so that a key given twice
  // in the file takes its last value.
  std::set<std::string> preset;
  for (const auto& [key, value] : *entries) {
    if (std::getenv(key.c_str()) != nullptr || std::find(kept.begin(), kept.end(), key) != kept.end()) {
      preset.insert(key);
    }
  }
  for (const auto& [key, value] : *entries) {
    if (preset.contains(key)) continue;
    if (setenv(key.c_str(), value.c_str(), 1) != 0) return base::Fail(base::ErrnoError(errno, "setenv", key));
  }
  return base::Ok();
}

std::string LoadNearest(Kept kept) {
  char buf[PATH_MAX];
  if (getcwd(buf, sizeof buf) == nullptr) return "";
  std::string dir = buf;
  for (;;) {
    std::string candidate = dir == "/" ? "/.env" : dir + "/.env";
    struct stat st {};
    if (stat(candidate.c_str(), &st) == 0) return Load(candidate, kept) ? candidate : "";
    std::string parent = Parent(dir);
    if (parent == dir) return "";
    dir = std::move(parent);
  }
}

}  // namespace vorn::envfile
