// Descriptors owned, and how many more files this process could open under
// its descriptor limit (ulimit -n), counted without /proc.
#pragma once

#include <optional>

#include "dos/codes.h"

namespace host {

// A descriptor closed with its holder.
class FileDescriptor {
 public:
  FileDescriptor() = default;
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  FileDescriptor& operator=(FileDescriptor&& other) noexcept;
  ~FileDescriptor();
  int get() const { return fd_; }
  // The descriptor, no longer closed here.
  int Release();
  [[nodiscard]] dos::Code Close();

 private:
  int fd_ = -1;
};

struct DescriptorRoom {
  long limit = 0;  // the soft limit
  int free = 0;    // descriptors above the standard three not in use, up to the count asked
};

// Counts the free descriptors from 3 up to the limit, stopping at `enough`;
// nullopt when the limit cannot be read.
[[nodiscard]] std::optional<DescriptorRoom> FreeDescriptors(int enough);

}  // namespace host
