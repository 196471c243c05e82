// Feeds arbitrary bytes to the ZIP checks and to an extraction that writes
// nothing. An attachment comes from the relay as it is: no archive, however
// short or however its directory lies, may crash the runner or read outside
// its bytes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/archives/central_directory.h"
#include "internal/archives/zip.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view zip(reinterpret_cast<const char*>(data), size);
  (void)vorn::archives::ReadCentralDirectory(zip);
  (void)vorn::archives::Extract(vorn::base::Background(), zip, nullptr);
  return 0;
}
