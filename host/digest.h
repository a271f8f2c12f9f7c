// SHA-256 of a stream of bytes, through libcrypto, for the backup's
// manifest: the form that `sha256sum` writes and checks.
#pragma once

#include <cstddef>
#include <string>

struct evp_md_ctx_st;

namespace host {

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void Add(const void* data, std::size_t len);
  // 64 lower-case hex digits; empty when libcrypto failed at any step.
  std::string Hex();

 private:
  evp_md_ctx_st* ctx_;
  bool ok_;
};

}  // namespace host
