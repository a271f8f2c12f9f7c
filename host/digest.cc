#include "host/digest.h"

#include <dlfcn.h>
#include <openssl/evp.h>

#include <type_traits>

#include "dos/sys.h"

namespace host {

namespace {

// The calls of libcrypto that the sums need, typed by its own header.
struct Crypto {
  decltype(&EVP_MD_CTX_new) ctx_new = nullptr;
  decltype(&EVP_MD_CTX_free) ctx_free = nullptr;
  decltype(&EVP_sha256) sha256 = nullptr;
  decltype(&EVP_DigestInit_ex) init = nullptr;
  decltype(&EVP_DigestUpdate) update = nullptr;
  decltype(&EVP_DigestFinal_ex) final = nullptr;
  std::string unavailable;  // why the calls are not there; empty when they are
};

std::string LoaderReason() {
  const char* why = dos::SysDlerror();
  return why != nullptr ? why : "no reason given";
}

Crypto Load() {
  Crypto c;
  const std::string lead = TVXCONV_CRYPTO_SONAME ", which computes the SHA-256 sums, ";
  // Never unloaded: the sums may be needed again until the program ends.
  void* library = dos::SysDlopen(TVXCONV_CRYPTO_SONAME, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    c.unavailable = lead + "cannot be loaded: " + LoaderReason();
    return c;
  }
  auto find = [&](auto& call, const char* name) {
    if (!c.unavailable.empty()) return;
    if (void* address = dos::SysDlsym(library, name); address != nullptr) {
      call = reinterpret_cast<std::remove_reference_t<decltype(call)>>(address);
    } else {
      c.unavailable = lead + "lacks " + name + ": " + LoaderReason();
    }
  };
  find(c.ctx_new, "EVP_MD_CTX_new");
  find(c.ctx_free, "EVP_MD_CTX_free");
  find(c.sha256, "EVP_sha256");
  find(c.init, "EVP_DigestInit_ex");
  find(c.update, "EVP_DigestUpdate");
  find(c.final, "EVP_DigestFinal_ex");
  return c;
}

// Loaded at the first use, once, whichever thread comes first.
const Crypto& Loaded() {
  static const Crypto crypto = Load();
  return crypto;
}

}  // namespace

const std::string& Sha256Unavailable() { return Loaded().unavailable; }

Sha256::Sha256() : ctx_(nullptr), ok_(false) {
  const Crypto& c = Loaded();
  if (!c.unavailable.empty()) return;
  ctx_ = c.ctx_new();
  ok_ = ctx_ != nullptr && c.init(ctx_, c.sha256(), nullptr) == 1;
}

Sha256::~Sha256() {
  if (ctx_ != nullptr) Loaded().ctx_free(ctx_);
}

void Sha256::Add(const void* data, std::size_t len) {
  if (ok_) ok_ = Loaded().update(ctx_, data, len) == 1;
}

std::string Sha256::Hex() {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!ok_ || Loaded().final(ctx_, md, &len) != 1) return "";
  ok_ = false;  // finished: a second call has nothing to give
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < len; ++i) {
    hex += kDigits[md[i] >> 4];
    hex += kDigits[md[i] & 15];
  }
  return hex;
}

}  // namespace host
