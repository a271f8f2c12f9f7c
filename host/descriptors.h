// How many more files this process could open under its descriptor limit
// (ulimit -n), counted without /proc.
#pragma once

#include <optional>

namespace host {

struct DescriptorRoom {
  long limit = 0;  // the soft limit
  int free = 0;    // descriptors above the standard three not in use, up to the count asked
};

// Counts the free descriptors from 3 up to the limit, stopping at `enough`;
// nullopt when the limit cannot be read.
[[nodiscard]] std::optional<DescriptorRoom> FreeDescriptors(int enough);

}  // namespace host
