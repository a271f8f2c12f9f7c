// The backup's manifest (SHA256SUMS, in the form `sha256sum` writes and
// checks) and putting a copy back over the installation's file in place.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "dos/codes.h"

namespace host {

constexpr const char* kManifestName = "SHA256SUMS";

struct ManifestEntry {
  std::string digest;  // 64 lower-case hex digits
  std::string name;    // the copy's name in the backup directory
};
// One "<digest>  <name>" line for each entry.
std::string ManifestText(const std::vector<ManifestEntry>& entries);
// The entries of a manifest's text; false when a line is not of that form
// (sha256sum's binary-mode "<digest> *<name>" is read too).
bool ParseManifest(std::string_view text, std::vector<ManifestEntry>& entries);
// Reads DIR/SHA256SUMS (dir ends in "/"); kFileNotFound when there is none.
[[nodiscard]] dos::Code ReadManifest(std::string_view dir, std::string& text);

// Writes the copy's bytes over `target` from its first byte and sets its
// size to the copy's: the same file, its inode, owner, bits and links kept.
// With `create`, a missing target is made, with the copy's permission bits.
// Each block is read back from the disk once it is there (its cached pages
// dropped first): `back` gets the SHA-256 of what was read back.
[[nodiscard]] dos::Code PutBack(std::string_view copy, std::string_view target, bool create,
                                std::string& back);

}  // namespace host
