// The installation's settings as the rest of the program reads them: the
// directory, the node and the two configuration records. Data only, so that
// the error reports can read them without the loader's logic.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dos/exists.h"
#include "dos/names.h"

namespace settings {

constexpr std::uint16_t kConstantRecordSize = 1609;
constexpr std::uint16_t kConfigRecordSize = 6144;
constexpr std::size_t kSnowCheckOffset = 1632;

struct Installation {
  std::string system_path;  // absolute, ends in "/"
  std::uint16_t node_number = 0;
  std::string config_name;                // the node's configuration file, once found
  std::optional<dos::EntryId> directory;  // the directory as the configuration was read
  std::vector<std::string> held_files;    // a check's: held by another process, not read
  std::array<std::uint8_t, kConstantRecordSize> constant_record{};
  std::array<std::uint8_t, kConfigRecordSize> config_record{};

  // The length-prefixed text that opens the configuration record.
  std::string VersionText() const {
    return std::string(reinterpret_cast<const char*>(config_record.data()) + 1, config_record[0]);
  }
  // An installation file, named in any case on the disk.
  std::string File(std::string_view bare) const { return dos::ResolveName(system_path, bare); }
};

}  // namespace settings
