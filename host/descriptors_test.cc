/*
 * Checks the count of free descriptors under a lowered soft limit, with one descriptor open beyond
 * it.
 */
#include "host/descriptors.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

namespace {

// The soft limit lowered for the test's length.
class LowLimit {
 public:
  explicit LowLimit(rlim_t soft) {
    getrlimit(RLIMIT_NOFILE, &saved_);
    struct rlimit low = saved_;
    // Only the soft limit changes; with the hard one untouched, the old value can be restored
    // without privilege.
    low.rlim_cur = soft;
    setrlimit(RLIMIT_NOFILE, &low);
  }
  ~LowLimit() { setrlimit(RLIMIT_NOFILE, &saved_); }

 private:
  struct rlimit saved_;
};

TEST(FreeDescriptors, CountsTheFreeOnesBelowTheLimitUpToWhatIsAsked) {
  constexpr rlim_t kLimit = 64;
  // A descriptor beyond the limit takes no room below it.
  const int above = fcntl(0, F_DUPFD_CLOEXEC, static_cast<int>(kLimit) + 5);
  ASSERT_GT(above, static_cast<int>(kLimit));
  // Lowered after the duplication, which could not give a number past the limit.
  LowLimit low(kLimit);
  const std::optional<host::DescriptorRoom> room = host::FreeDescriptors(1000);
  ASSERT_TRUE(room.has_value());
  EXPECT_EQ(room->limit, static_cast<long>(kLimit));
  ASSERT_GT(room->free, 3);
  // Takes the lowest free number, below 64, so the count falls by one.
  const int one_more = open("/dev/null", O_RDONLY | O_CLOEXEC);
  EXPECT_EQ(host::FreeDescriptors(1000)->free, room->free - 1);
  EXPECT_EQ(host::FreeDescriptors(2)->free, 2);
  close(one_more);
  close(above);
}

}  // namespace
