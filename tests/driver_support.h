// An installation for the driver's unit tests: the files a run needs, in a
// temporary directory, with record files made of chosen code bytes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "driver/conversion.h"
#include "settings/values.h"
#include "tests/test_support.h"

namespace testing_support {

// Records of the pass's layout whose code bytes are `codes`, one a record;
// every other byte tells the records apart.
inline std::string Records(const driver::UpdatePass& pass, const std::vector<std::uint8_t>& codes) {
  std::string bytes;
  for (size_t i = 0; i < codes.size(); ++i) {
    std::string record(pass.record_length, static_cast<char>('a' + i % 26));
    record[pass.offset] = static_cast<char>(codes[i]);
    bytes += record;
  }
  return bytes;
}

// The two passes' layouts, by the files they convert.
inline const driver::UpdatePass& kMessages = driver::kPasses[0];
inline const driver::UpdatePass& kFiles = driver::kPasses[1];

// The four key files, MESSAGES.TVX and FILES.TVX (three and two records of
// letter codes unless written otherwise) and the node's configuration.
class SmallInstallation {
 public:
  SmallInstallation() {
    inst.system_path = dir.path();
    for (const char* f : driver::kPrerequisites) dir.Write(f, "");
    dir.Write(kMessages.file, Records(kMessages, {'A', 'B', '*'}));
    dir.Write(kFiles.file, Records(kFiles, {'C', 'A'}));
    inst.config_name = dir.Write("CONFIG.TVX", std::string(settings::kConfigRecordSize, '\0'));
    inst.config_record[0] = 4;
    for (int i = 0; i < 4; ++i) inst.config_record[1 + i] = static_cast<std::uint8_t>("1.20"[i]);
  }
  const std::string& path() const { return dir.path(); }

  TempDir dir;
  settings::Installation inst;
};

}  // namespace testing_support
