// Moving a whole file's bytes with their SHA-256, the hashing and the
// read-back on threads of their own, so that they overlap the reads and
// writes of the next blocks instead of adding to them.
#pragma once

#include <cstdint>
#include <string>

#include "dos/codes.h"

namespace host {

// Reads an open file from its position to its end: `digest` gets the
// SHA-256 of the bytes, `bytes` their count.
[[nodiscard]] dos::Code HashStream(int fd, std::string& digest, std::int64_t& bytes);

// Writes every byte read from `from` (from its position on) over `to` (open
// for reading and writing) from its first byte on, and reads each block
// back once it is on the disk, its cached pages dropped first. `source`,
// when given, gets the SHA-256 of the bytes read from `from`; `back` that
// of the bytes read back; `bytes` their count. Neither the size of `to` nor
// its flush of metadata is the business of this call.
[[nodiscard]] dos::Code WriteVerified(int from, int to, std::string* source, std::string& back,
                                      std::int64_t& bytes);

}  // namespace host
