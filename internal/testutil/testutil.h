// Helpers for tests: temporary folders and fake outside programs.
#pragma once

#include <filesystem>
#include <string>

namespace vorn::testutil {

// A fresh temporary folder, removed with everything in it on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return path_.string(); }
  // Writes a file below the folder (parents created) and returns its path.
  std::filesystem::path Write(const std::string& rel, const std::string& content, int mode = 0644) const;

 private:
  std::filesystem::path path_;
};

std::string ReadFile(const std::filesystem::path& p);

// Sets an environment variable for the lifetime of the object, then restores it.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const char* value);  // nullptr unsets
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  bool had_ = false;
  std::string old_;
};

// Puts dir first on PATH for the lifetime of the object.
class PathPrepend {
 public:
  explicit PathPrepend(const std::filesystem::path& dir);

 private:
  ScopedEnv env_;
};

}  // namespace vorn::testutil
