/*
 * Finds the chat transcripts of two agents on disk, sums each one up and lists them with their
 * project and, where one applies, a reason for leaving them out. AllFiles loads the cache and
 * names the files; Summary reads a file from the offset the cache holds for its path. Explain,
 * Files, Uses, Locate and Transcript are built on these two, and SaveCache writes the entries
 * back. mu_ guards cache_, loaded_ and dirty_, and is not held while a transcript is read.
 */
#include "internal/runner/localchats/scanner.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <set>

#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/base/quote.h"
#include "internal/base/strings.h"
#include "internal/runner/localchats/line_reader.h"
#include "internal/runner/localchats/localchats.h"
#include "internal/runner/localchats/pathutil.h"

namespace vorn::localchats {
namespace {

// The names in folder, in byte order; none when it cannot be read.
std::vector<std::string> SortedNames(const std::string& folder) {
  std::vector<std::string> names;
  DIR* d = ::opendir(folder.c_str());
  if (d == nullptr) return names;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
  }
  ::closedir(d);
  // readdir promises no order. Explain prefers the earlier of two equally good files of a session,
  // so sorting keeps its choice repeatable.
  std::sort(names.begin(), names.end());
  return names;
}

// With follow off a link is described itself, which keeps WalkRollouts out of linked folders and
// so out of endless loops.
std::optional<struct stat> StatOf(const std::string& path, bool follow = true) {
  struct stat st;
  if ((follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0) return std::nullopt;
  return st;
}

// Links are followed here, so a link to a regular file counts, with the size and time of its
// target.
std::optional<ChatFile> FileAt(const std::string& agent, const std::string& path, const std::string& account) {
  auto st = StatOf(path);
  if (!st || !S_ISREG(st->st_mode)) return std::nullopt;
  return ChatFile{agent, path, base::ModTime(*st), static_cast<int64_t>(st->st_size), account};
}

// The rollouts below folder, depth first in name order. Links to folders
// are not followed.
void WalkRollouts(const std::string& folder, std::vector<ChatFile>& out) {
  for (const std::string& name : SortedNames(folder)) {
    const std::string path = folder + "/" + name;
    auto lst = StatOf(path, false);
    if (!lst) continue;
    if (S_ISDIR(lst->st_mode)) {
      WalkRollouts(path, out);
      continue;
    }
    if (!name.starts_with("rollout-") || !name.ends_with(".jsonl")) continue;
    if (auto f = FileAt("codex", path, "")) out.push_back(std::move(*f));
  }
}

// The quick filters: a plain byte search before any decoding.
std::string Marker(std::string_view value) { return "\"type\":\"" + std::string(value) + "\""; }

// Matches the marker anywhere in the line, nested objects included, and just in the spelling
// without blanks. It can let a line through needlessly; the decoding in Line comes after it.
bool Has(std::string_view line, std::string_view value) { return line.find(Marker(value)) != std::string_view::npos; }

bool RelevantClaudeLine(std::string_view line) {
  if (Has(line, "custom-title") || Has(line, "ai-title")) return true;
  // A user record that carries a tool result holds both markers, so this test has to come before
  // the one for "user". Title lines have already passed above.
  if (Has(line, "tool_result")) return false;
  return Has(line, "user") || Has(line, "assistant");
}

bool RelevantCodexLine(std::string_view line) {
  if (Has(line, "session_meta")) return true;
  return Has(line, "response_item") && (Has(line, "message") || Has(line, "function_call") || Has(line, "custom_tool_call"));
}

// An agent other than "claude" is taken as codex, as in Summary. ResultOf dereferences the
// matching member, so it may be called just when this holds.
bool HasAccumulator(const CacheEntry& e, std::string_view agent) {
  return agent == "claude" ? e.claude.has_value() : e.codex.has_value();
}

Meta ResultOf(const CacheEntry& e, std::string_view agent) {
  // The entry keeps meta and ai_title apart and they are combined on request, so a later resumed
  // read starts from the uncombined values.
  if (agent == "claude") return ClaudeState{e.claude->meta, e.claude->ai_title}.Result();
  return e.codex->meta;
}

// Longest session-index line; a longer one ends the reading.
constexpr size_t kMaxIndexLine = 1 << 20;

size_t RuneCount(std::string_view s) {
  size_t n = 0;
  while (!s.empty()) {
    s.remove_prefix(base::DecodeRune(s).second);
    ++n;
  }
  return n;
}

// The first n code points of s.
std::string_view RunePrefix(std::string_view s, size_t n) {
  size_t at = 0;
  for (size_t i = 0; i < n && at < s.size(); ++i) at += base::DecodeRune(s.substr(at)).second;
  return s.substr(0, at);
}

}  // namespace

const base::Error& ErrChatGone() {
  static const base::Error err("that chat is no longer on this machine");
  return err;
}

std::string FirstLineTitle(std::string_view prompt) {
  std::string_view line = base::FirstLine(prompt);
  constexpr size_t kMax = 60;
  if (RuneCount(line) <= kMax) return std::string(line);
  // A line of 61 code points is cut to 59, which leaves the 60th place for the ellipsis. The cut
  // then goes back to its last blank; a blank at position 0 is ignored, as it would leave nothing.
  std::string_view cut = RunePrefix(line, kMax - 1);
  if (size_t blank = cut.rfind(' '); blank != std::string_view::npos && blank > 0) cut = cut.substr(0, blank);
  return std::string(base::TrimSpace(cut)) + "…";
}

std::string ChatTitle(std::string_view title, std::string_view first_prompt, const PromptTitler& prompt_title) {
  std::string t(base::TrimSpace(title));
  // The prompt is used when the title is blank, and the titler may itself return nothing, which
  // the last fallback covers.
  if (t.empty() && prompt_title) t = prompt_title(first_prompt);
  // 80 code points are kept and the ellipsis comes on top, so the result can have 81.
  if (RuneCount(t) > 80) t = std::string(base::TrimSpace(RunePrefix(t, 80))) + "…";
  if (t.empty()) t = "Untitled chat";
  return t;
}

// The empty key stands for the default account, so an account without a name is dropped rather
// than allowed to replace it.
std::map<std::string, std::string> Scanner::ClaudeProjectFolders() const {
  std::map<std::string, std::string> folders;
  if (!claude_projects.empty()) folders[""] = claude_projects;
  if (claude_accounts) {
    for (const auto& [name, folder] : claude_accounts()) {
      if (!name.empty() && !folder.empty()) folders[name] = folder;
    }
  }
  return folders;
}

// Gives the folder as configured, not cleaned. Accounts are tried in name order with the default
// first, and a path below none of them gets the default folder.
std::string Scanner::ClaudeProjectsOf(const std::string& path) const {
  const std::string p = pathutil::Clean(path);
  for (const auto& [name, folder] : ClaudeProjectFolders()) {
    if (pathutil::StrictlyWithin(p, pathutil::Clean(folder))) return folder;
  }
  return claude_projects;
}

void Scanner::LoadCache() {
  std::lock_guard lock(mu_);
  if (loaded_) return;
  // Set before reading, so a missing or broken cache file is not tried again by this scanner.
  loaded_ = true;
  cache_.clear();
  if (cache_file.empty()) return;
  auto text = base::ReadFile(cache_file);
  if (!text) return;
  // Decoding goes into a separate map, so a file that fails to parse leaves the cache empty and
  // not half filled.
  std::map<std::string, CacheEntry> decoded;
  if (base::FromJSONInto(*text, decoded)) cache_ = std::move(decoded);
}

std::vector<ChatFile> Scanner::AllFiles() {
  LoadCache();
  std::vector<ChatFile> files;
  for (const auto& [account, folder] : ClaudeProjectFolders()) {
    for (const std::string& project : SortedNames(folder)) {
      const std::string dir = folder + "/" + project;
      // Follows links, so a linked project folder is searched, unlike a linked folder among the
      // rollouts.
      auto st = StatOf(dir);
      if (!st || !S_ISDIR(st->st_mode)) continue;
      for (const std::string& name : SortedNames(dir)) {
        if (!name.ends_with(".jsonl")) continue;
        if (auto f = FileAt("claude", dir + "/" + name, account)) files.push_back(std::move(*f));
      }
    }
  }
  if (!codex_home.empty()) WalkRollouts(codex_home + "/sessions", files);
  return files;
}

std::vector<ChatFile> Scanner::Files() {
  std::vector<ChatFile> files;
  for (ChatFile& f : AllFiles()) {
    // Files outside the worktree names pass without being summed up. One inside them needs a
    // readable summary that shows a person at work.
    if (OwnsClaudeFile(f)) {
      auto meta = Summary(f);
      if (!meta || !DrivenByPerson(*meta)) continue;
    }
    files.push_back(std::move(f));
  }
  return files;
}

std::optional<CacheEntry> Scanner::Cached(const std::string& path) {
  std::lock_guard lock(mu_);
  auto it = cache_.find(path);
  if (it == cache_.end()) return std::nullopt;
  // A copy, since another thread may change the map once the lock is released.
  return it->second;
}

std::optional<Meta> Scanner::Summary(const ChatFile& file) {
  CacheEntry entry = Cached(file.path).value_or(CacheEntry{});
  const bool current = entry.v == kCacheVersion && HasAccumulator(entry, file.agent);
  // Same time and size count as unchanged, and the answer comes without opening the file.
  if (current && entry.mod.Equal(file.mod) && entry.size == file.size) return ResultOf(entry, file.agent);
  // A file shorter than the part already read was rewritten, so its state is worthless. With
  // offset 900, size 400 starts again from 0, while size 1200 reads just the 300 new bytes.
  if (!current || file.size < entry.offset) {
    entry = CacheEntry{};
    if (file.agent == "claude") {
      entry.claude.emplace();
    } else {
      entry.codex.emplace();
    }
  }
  std::ifstream in(file.path, std::ios::binary);
  if (!in) return std::nullopt;
  in.seekg(entry.offset);
  if (!in) return std::nullopt;
  ClaudeState claude;
  CodexState codex;
  if (entry.claude) claude = {entry.claude->meta, entry.claude->ai_title};
  if (entry.codex) codex.meta = entry.codex->meta;
  // An overlong line is passed over and still moves the offset. A last line still being written
  // does not, so the next call reads it whole.
  LineReader reader(in, kMaxTranscriptLine, LongLine::kSkip, /*complete_only=*/true);
  std::string_view line;
  while (reader.Next(line)) {
    if (file.agent == "claude") {
      if (RelevantClaudeLine(line)) claude.Line(line);
    } else if (RelevantCodexLine(line)) {
      codex.Line(line);
    }
  }
  entry.offset += reader.consumed();
  entry.v = kCacheVersion;
  // Time and size come from the listing, not from a new stat. If the file grew in between, the
  // next listing differs from the entry and reading resumes.
  entry.mod = file.mod;
  entry.size = file.size;
  if (entry.claude) entry.claude = CachedClaude{claude.meta, claude.ai_title};
  if (entry.codex) entry.codex = CachedCodex{codex.meta};
  {
    std::lock_guard lock(mu_);
    cache_[file.path] = entry;
    dirty_ = true;
  }
  return ResultOf(entry, file.agent);
}

std::map<std::string, std::string> Scanner::CodexTitles() const {
  std::map<std::string, std::string> titles;
  if (codex_home.empty()) return titles;
  std::ifstream in(codex_home + "/session_index.jsonl", std::ios::binary);
  if (!in) return titles;
  LineReader reader(in, kMaxIndexLine);
  std::string_view line;
  while (reader.Next(line)) {
    auto v = base::ParseJSON(line);
    if (!v || !v->IsObject()) continue;
    const base::JsonValue* id = v->Find("id");
    const base::JsonValue* name = v->Find("thread_name");
    if (id == nullptr || name == nullptr || !id->IsString() || !name->IsString()) continue;
    // A later line for the same id replaces the earlier one, so the last name stands.
    if (!id->AsString().empty() && !name->AsString().empty()) titles[id->AsString()] = name->AsString();
  }
  return titles;
}

std::vector<Found> Scanner::Explain(const std::vector<Repo>& repos, const BoundTest& bound) {
  const std::map<std::string, std::string> titles = CodexTitles();
  std::vector<Found> found;
  std::map<std::string, size_t> by_key;  // agent + id -> index in found
  for (const ChatFile& f : AllFiles()) {
    auto meta = Summary(f);
    if (!meta || meta->session_id.empty()) continue;
    const std::string key = f.agent + meta->session_id;
    auto seen = by_key.find(key);
    // A session can span several files. Once a usable record is found the rest are ignored; a
    // skipped record can still be replaced, for example one without messages by a later file that
    // has some.
    if (seen != by_key.end() && found[seen->second].skip.empty()) continue;
    std::string title = meta->title;
    if (f.agent == "codex") {
      // The index name wins over the transcript's own title unless it is blank.
      if (auto t = titles.find(meta->session_id); t != titles.end() && !base::Blank(t->second)) title = t->second;
    }
    const std::optional<std::string> repo = RepoOf(meta->cwd, repos);
    std::string skip;
    // The order picks the reason reported: an owned chat without messages counts as owned. The
    // bound test runs last, for chats that passed all the others.
    if (OwnsChat(f, *meta)) {
      skip = kSkipOwned;
    } else if (meta->messages == 0) {
      skip = kSkipNoMessages;
    } else if (!repo) {
      skip = kSkipNoProject;
    } else if (bound && bound(f.agent, meta->session_id)) {
      skip = kSkipBound;
    }
    Found record;
    record.chat = protocol::LocalChat{.agent = f.agent,
                                      .session_id = meta->session_id,
                                      .repo = repo.value_or(""),
                                      .title = ChatTitle(title, meta->first_prompt, prompt_title),
                                      .started_at = meta->started,
                                      .updated_at = meta->updated,
                                      .last_user_at = meta->last_user,
                                      .messages = meta->messages,
                                      .account = f.account};
    record.cwd = meta->cwd;
    record.skip = std::move(skip);
    if (seen == by_key.end()) {
      by_key[key] = found.size();
      found.push_back(std::move(record));
    } else if (record.skip.empty()) {
      // Replaced in place, so the indexes in by_key stay right.
      found[seen->second] = std::move(record);
    }
  }
  // Newest first; equal times keep the scan order. The indexes in by_key no longer hold after
  // this.
  std::stable_sort(found.begin(), found.end(),
                   [](const Found& a, const Found& b) { return a.chat.updated_at.After(b.chat.updated_at); });
  return found;
}

std::vector<protocol::LocalChat> Scanner::List(const std::vector<Repo>& repos, const BoundTest& bound) {
  std::vector<protocol::LocalChat> chats;
  for (Found& f : Explain(repos, bound)) {
    if (f.skip.empty()) chats.push_back(std::move(f.chat));
  }
  return chats;
}

// Gives one entry per chat, so a root with three chats appears three times. Chats the runner drove
// in its worktrees are already gone through Files.
std::vector<RepoUse> Scanner::Uses() {
  std::vector<RepoUse> uses;
  for (const ChatFile& f : Files()) {
    auto meta = Summary(f);
    if (!meta || meta->messages < 1 || meta->cwd.empty()) continue;
    if (std::string root = GitRoot(meta->cwd); !root.empty()) uses.push_back({root, meta->updated});
  }
  return uses;
}

base::Result<Located> Scanner::Locate(std::string_view agent, std::string_view session_id) {
  for (const ChatFile& f : Files()) {
    if (f.agent != agent) continue;
    auto meta = Summary(f);
    if (meta && meta->session_id == session_id) return Located{f.path, *meta};
  }
  return base::Fail(ErrChatGone());
}

base::Result<ChatTranscript> Scanner::Transcript(std::string_view agent, std::string_view session_id) {
  // The same search as in Locate, but the whole file is parsed again from the start, because the
  // cache holds the summary and not the items.
  for (const ChatFile& f : Files()) {
    if (f.agent != agent) continue;
    auto meta = Summary(f);
    if (!meta || meta->session_id != session_id) continue;
    std::ifstream in(f.path, std::ios::binary);
    // A failure to open ends the search, even if another file has the same session.
    if (!in) return base::Fail(base::ErrnoError(errno, "open", f.path));
    Parsed parsed = agent == "claude" ? ParseClaude(in) : ParseCodex(in);
    return ChatTranscript{parsed.meta, std::move(parsed.items), f.path};
  }
  return base::Fail(ErrChatGone());
}

base::Status Scanner::SaveCache() {
  std::lock_guard lock(mu_);
  if (cache_file.empty() || !dirty_) return base::Ok();
  for (auto it = cache_.begin(); it != cache_.end();) {
    // Entries whose file can no longer be read by stat are dropped, so the cache does not keep
    // deleted chats. erase returns the next iterator, which keeps the loop valid.
    it = StatOf(it->first) ? std::next(it) : cache_.erase(it);
  }
  VORN_ASSIGN_OR_RETURN(std::string bytes, base::ToJSON(cache_));
  VORN_RETURN_IF_ERROR(base::MkdirAll(pathutil::Dir(cache_file), 0700));
  base::AtomicOptions options;
  options.mode = 0600;
  options.temp_name = pathutil::Base(cache_file) + ".tmp";
  // The cache can be rebuilt from the transcripts and LoadCache copes with a broken file, so a
  // loss in a crash costs a full read and no data.
  options.sync_file = false;
  options.sync_dir = false;
  VORN_RETURN_IF_ERROR(base::WriteFileAtomic(cache_file, bytes, options));
  // Cleared after the write succeeded, so a failed save is tried again by the next call.
  dirty_ = false;
  return base::Ok();
}

bool Scanner::OwnsWorktree(const std::string& folder) const {
  if (worktree_root.empty() || folder.empty()) return false;
  // RepoFor serves as a plain containment test here: the name is empty, and what counts is whether
  // there is a value. The second try resolves both sides, for a root reached through a link.
  if (RepoFor(folder, {{"", worktree_root}})) return true;
  return RepoFor(pathutil::Resolve(folder), {{"", pathutil::Resolve(worktree_root)}}).has_value();
}

bool Scanner::OwnsClaudeFile(const ChatFile& file) const {
  if (file.agent != "claude" || worktree_root.empty()) return false;
  const std::string project = pathutil::Base(pathutil::Dir(file.path));
  const std::string root = pathutil::Clean(worktree_root);
  // The project folder may be named after the root as written or after its resolved path, so both
  // are tried. Root /w/trees gives "-w-trees", which accepts "-w-trees-job-1" but not "-w-treesx".
  for (const std::string& r : {root, pathutil::Resolve(root)}) {
    const std::string name = ClaudeProjectDir(r);
    if (project == name || project.starts_with(name + "-")) return true;
  }
  return false;
}

bool Scanner::OwnsChat(const ChatFile& file, const Meta& meta) const {
  // Either sign places the chat in the worktrees, but one a person drove there is still that
  // person's.
  return (OwnsClaudeFile(file) || OwnsWorktree(meta.cwd)) && !DrivenByPerson(meta);
}

}  // namespace vorn::localchats
