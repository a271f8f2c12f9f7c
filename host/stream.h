// Moving a whole file's bytes with their SHA-256, the hashing and the
// read-back on threads of their own, so that they overlap the reads and
// writes of the next blocks instead of adding to them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "dos/codes.h"

namespace host {

// SHA-256 of blocks handed over one after another, hashed on a thread of
// its own while the caller reads the next block. A block must stay as it is
// until the next Add returns, or Hex.
class BlockHasher {
 public:
  BlockHasher();
  ~BlockHasher();
  BlockHasher(const BlockHasher&) = delete;
  BlockHasher& operator=(const BlockHasher&) = delete;
  // Waits until the block before is hashed, then hands this one over.
  void Add(const void* data, std::size_t len);
  // 64 lower-case hex digits once every block is hashed; empty when
  // libcrypto failed.
  std::string Hex();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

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
