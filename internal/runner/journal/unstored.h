// The unstored record: per job, the numbers of events that neither the
// outbox nor the journal holds yet (held in memory while the disk is full),
// with the last status among them, and the numbers a stop lost until the job
// is told.
//
// It is one file of fixed size (kUnstoredSize bytes, "unstored" in the
// journal folder) made while there is room and from then on rewritten in
// place, never grown, so that writing it needs no free space: a full disk
// and a stop of any kind, a kill included, still leave the next start knowing
// which numbers no store kept. One compact JSON line per range; the rest of
// the file is newlines, which readers skip.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/record.h"
#include "internal/protocol/events.h"

namespace vorn::journal {

inline constexpr size_t kUnstoredSize = size_t{16} << 10;

// The numbers first to last of a job's events that no store holds; status
// is the last "status" event among them (its status and reason only).
struct Unstored {
  std::string job_id;
  int64_t first = 0;
  int64_t last = 0;
  std::optional<protocol::StatusPayload> status;
  bool operator==(const Unstored&) const = default;
};
VORN_RECORD(Unstored, ALWAYS(job_id), ALWAYS(first), ALWAYS(last), OMIT_EMPTY(status));

class UnstoredRecord {
 public:
  // The record of the journal folder dir, made kUnstoredSize bytes long when
  // it is shorter (what it holds stays); fails when there is no room.
  static base::Result<UnstoredRecord> Reserve(const std::string& dir);

  // The ranges recorded, in the order written; lines that do not decode
  // are skipped.
  base::Result<std::vector<Unstored>> Load() const;
  // Writes entries over the record, in place. Entries that do not fit are
  // left out; how many were written.
  base::Result<size_t> Write(const std::vector<Unstored>& entries) const;

 private:
  explicit UnstoredRecord(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

}  // namespace vorn::journal
