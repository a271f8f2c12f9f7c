// A data file compared with its copy in a backup, record by record.
#pragma once

#include <cstdint>
#include <string>

#include "driver/patch.h"

namespace driver {

// A file against its copy in a backup, record by record; each read once.
struct CopyComparison {
  RecordCensus census;             // of the file, with no guess at its state
  dos::Code copy_code = dos::kOk;  // of the copy's open or a read
  std::string copy_digest;         // SHA-256 of the copy as read
  std::int64_t file_bytes = 0;
  std::int64_t copy_bytes = 0;
  // Records whose code a run would change: as in the copy, or as a run
  // leaves them. Records whose code a run keeps are neither.
  std::int64_t unconverted = 0;
  std::int64_t converted = 0;
  std::int64_t first_unconverted = -1;
  std::int64_t last_unconverted = -1;
  std::int64_t first_converted = -1;
  std::int64_t last_converted = -1;
  std::int64_t foreign = -1;      // the first record that differs as no conversion makes it
  bool trailing_differs = false;  // the bytes after the last whole record
};
CopyComparison CompareWithCopy(const std::string& name, const std::string& copy,
                               std::uint16_t record_length, std::uint16_t offset);

}  // namespace driver
