// SHA-256 of a stream of bytes, through libcrypto, for the backup's
// manifest: the form that `sha256sum` writes and checks. libcrypto is
// loaded at the first need, not at the start: a plain run hashes nothing.
#pragma once

#include <cstddef>
#include <string>

struct evp_md_ctx_st;

namespace host {

// Loads libcrypto once; empty when its calls are there, else one line
// saying why not, for the operation that needs the sums to refuse itself
// before it changes anything.
[[nodiscard]] const std::string& Sha256Unavailable();

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void Add(const void* data, std::size_t len);
  // 64 lower-case hex digits; empty when libcrypto failed at any step, or
  // could not be loaded.
  std::string Hex();

 private:
  evp_md_ctx_st* ctx_;
  bool ok_;
};

}  // namespace host
