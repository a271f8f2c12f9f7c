#include "host/stream.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "dos/sys.h"
#include "host/digest.h"

namespace host {

using dos::Code;
using dos::CodeFromErrno;
using dos::kOk;

namespace {

constexpr size_t kChunk = 1u << 20;
// Blocks in flight between the reads and the hashing.
constexpr size_t kSlots = 4;
// The read-back waits for the disk a group of blocks at a time, so that
// the disk gets long writes.
constexpr size_t kGroupBlocks = 8;
// A failure of libcrypto has no errno: it is told as a general failure.
constexpr Code kDigestFailed = dos::kGeneralFailure;

// Runs the jobs handed to it one after another, in order, on a thread of
// its own; on the caller's thread when no thread can be had.
class Worker {
 public:
  Worker() {
    try {
      thread_ = std::thread([this] { Run(); });
    } catch (const std::system_error&) {
      alone_ = true;
    }
  }
  ~Worker() {
    {
      std::lock_guard<std::mutex> hold(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  void Post(std::function<void()> job) {
    if (alone_) return job();
    {
      std::lock_guard<std::mutex> hold(mutex_);
      jobs_.push_back(std::move(job));
      ++posted_;
    }
    wake_.notify_all();
  }
  // Waits until at most `pending` of the jobs posted have not run.
  void WaitPending(std::uint64_t pending) {
    std::unique_lock<std::mutex> hold(mutex_);
    ran_.wait(hold, [&] { return posted_ - done_ <= pending; });
  }

 private:
  void Run() {
    // Signals are the main thread's to take, as everywhere else.
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    std::unique_lock<std::mutex> hold(mutex_);
    for (;;) {
      wake_.wait(hold, [&] { return stop_ || !jobs_.empty(); });
      if (jobs_.empty()) return;
      std::function<void()> job = std::move(jobs_.front());
      jobs_.pop_front();
      hold.unlock();
      job();
      hold.lock();
      ++done_;
      ran_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable ran_;
  std::deque<std::function<void()>> jobs_;
  std::uint64_t posted_ = 0;
  std::uint64_t done_ = 0;
  bool stop_ = false;
  bool alone_ = false;
  std::thread thread_;
};

struct Slots {
  std::unique_ptr<char[]> bytes = std::make_unique<char[]>(kSlots * kChunk);
  char* operator[](size_t i) { return bytes.get() + i * kChunk; }
};

// The read-back side: blocks read from the disk into a ring of slots of
// their own, hashed on a thread of their own while the next block is read,
// so that the hashing does not add to the reads.
struct BackReader {
  Slots slots;
  size_t slot = 0;
  Sha256 hash;
  Worker hasher;
};

// The bytes as the disk has them: written out and waited for, their clean
// pages dropped, then read again.
Code ReadBack(int fd, off_t at, off_t len, BackReader& back) {
  if (dos::SysSyncFileRange(
          fd, at, len,
          SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER) != 0 ||
      dos::SysFadvise(fd, at, len, POSIX_FADV_DONTNEED) != 0) {
    return CodeFromErrno(errno);
  }
  for (off_t have = 0; have < len;) {
    back.hasher.WaitPending(kSlots - 1);  // this slot's last block is hashed
    char* buf = back.slots[back.slot];
    back.slot = (back.slot + 1) % kSlots;
    const size_t want = static_cast<size_t>(std::min<off_t>(len - have, kChunk));
    const ssize_t n = dos::SysPread(fd, buf, want, at + have);
    if (n < 0) return CodeFromErrno(errno);
    if (n == 0) return dos::kShortRead;
    Sha256& hash = back.hash;
    back.hasher.Post([&hash, buf, n] { hash.Add(buf, static_cast<size_t>(n)); });
    have += n;
  }
  return kOk;
}

}  // namespace

struct BlockHasher::State {
  Sha256 hash;
  Worker worker;
};

BlockHasher::BlockHasher() : state_(std::make_unique<State>()) {}
BlockHasher::~BlockHasher() = default;

void BlockHasher::Add(const void* data, std::size_t len) {
  state_->worker.WaitPending(0);
  Sha256& hash = state_->hash;
  state_->worker.Post([&hash, data, len] { hash.Add(data, len); });
}

std::string BlockHasher::Hex() {
  state_->worker.WaitPending(0);
  return state_->hash.Hex();
}

Code HashStream(int fd, std::string& digest, std::int64_t& bytes) {
  digest.clear();
  bytes = 0;
  Slots slots;
  Sha256 hash;
  Code code = kOk;
  {
    Worker hasher;
    for (size_t slot = 0;; slot = (slot + 1) % kSlots) {
      hasher.WaitPending(kSlots - 1);  // this slot's last block is hashed
      const ssize_t n = dos::ReadFully(fd, slots[slot], kChunk);
      if (n < 0) code = CodeFromErrno(errno);
      if (n <= 0) break;
      char* block = slots[slot];
      hasher.Post([&hash, block, n] { hash.Add(block, static_cast<size_t>(n)); });
      bytes += n;
    }
    hasher.WaitPending(0);
  }
  if (code != kOk) return code;
  digest = hash.Hex();
  return digest.empty() ? kDigestFailed : Code{kOk};
}

Code WriteVerified(int from, int to, std::string* source, std::string& back, std::int64_t& bytes) {
  back.clear();
  bytes = 0;
  Slots slots;
  Sha256 source_hash;
  Code code = kOk;
  Code back_code = kOk;  // the verifier's own until it has run every job
  auto reader = std::make_unique<BackReader>();
  {
    Worker hasher;
    Worker verifier;
    off_t checked = 0;  // where the bytes not yet handed to the verifier begin
    auto verify = [&] {
      const off_t at = checked;
      const off_t len = bytes - checked;
      checked = bytes;
      if (len == 0) return;
      verifier.Post([&back_code, &reader, to, at, len] {
        if (back_code == kOk) back_code = ReadBack(to, at, len, *reader);
      });
    };
    for (size_t slot = 0, block = 0;; slot = (slot + 1) % kSlots, ++block) {
      hasher.WaitPending(kSlots - 1);
      const ssize_t n = dos::ReadFully(from, slots[slot], kChunk);
      if (n < 0) code = CodeFromErrno(errno);
      if (n <= 0) break;
      char* data = slots[slot];
      const auto len = static_cast<size_t>(n);
      size_t stored = 0;
      if (code = dos::WriteWholeAt(to, std::string_view(data, len), bytes, stored); code != kOk)
        break;
      if (source != nullptr) hasher.Post([&source_hash, data, len] { source_hash.Add(data, len); });
      // The disk starts on the block now; the read-back waits for it later.
      if (dos::SysSyncFileRange(to, bytes, n, SYNC_FILE_RANGE_WRITE) != 0) {
        code = CodeFromErrno(errno);
        break;
      }
      bytes += n;
      if ((block + 1) % kGroupBlocks == 0) verify();
    }
    if (code == kOk) verify();
    hasher.WaitPending(0);
    verifier.WaitPending(0);
    reader->hasher.WaitPending(0);
  }
  if (code == kOk) code = back_code;
  if (code != kOk) return code;
  back = reader->hash.Hex();
  if (source != nullptr) *source = source_hash.Hex();
  return back.empty() || (source != nullptr && source->empty()) ? kDigestFailed : Code{kOk};
}

}  // namespace host
