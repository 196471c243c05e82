#include "internal/runner/journal/unstored.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "internal/testutil/testutil.h"

namespace vorn::journal {
namespace {

// The record keeps its size whatever it holds (it is never grown once
// reserved, so a full disk cannot refuse it), and a second reservation
// keeps what the last run wrote.
TEST(UnstoredRecord, IsRewrittenInPlaceAtItsReservedSizeAndOutlivesTheRun) {
  testutil::TempDir tmp;
  const std::string path = tmp.str() + "/jobs/unstored";
  auto record = UnstoredRecord::Reserve(tmp.str() + "/jobs");
  ASSERT_TRUE(record) << record.error().Message();
  EXPECT_EQ(std::filesystem::file_size(path), kUnstoredSize);
  EXPECT_TRUE(record->Load().value().empty());

  const std::vector<Unstored> entries = {
      {.job_id = "job_a", .first = 3, .last = 9, .status = protocol::StatusPayload{.status = protocol::JobStatus::kDone}},
      {.job_id = "job_b", .first = 1, .last = 1}};
  EXPECT_EQ(record->Write(entries).value(), 2u);
  EXPECT_EQ(std::filesystem::file_size(path), kUnstoredSize);
  EXPECT_EQ(UnstoredRecord::Reserve(tmp.str() + "/jobs")->Load().value(), entries);

  // Fewer lines leave none of the old behind; what does not fit is left out.
  ASSERT_TRUE(record->Write({entries[1]}));
  EXPECT_EQ(record->Load().value(), std::vector<Unstored>{entries[1]});
  Unstored wide = entries[0];
  wide.status->reason = std::string(kUnstoredSize / 3, 'x');
  EXPECT_EQ(record->Write({wide, wide, wide, entries[1]}).value(), 3u);
  EXPECT_EQ(std::filesystem::file_size(path), kUnstoredSize);

  // A damaged line, or one naming no job, is skipped.
  std::ofstream(path, std::ios::in | std::ios::out) << R"({"job_id":"../x","first":1,"last":2})" << "\n{\"job_";
  EXPECT_EQ(record->Load().value().size(), 2u);
}

}  // namespace
}  // namespace vorn::journal
