#include "dos/codes.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace {

TEST(CodeFromErrno, MapsEachHostErrorToTheDosCodeOfTheSameSituation) {
  const struct {
    int err;
    std::uint16_t code;
  } cases[] = {
      {0, 0},          {ENOENT, 2},   {ENOTDIR, 3},   {ENAMETOOLONG, 3}, {ELOOP, 3},
      {EMFILE, 4},     {ENFILE, 4},   {EACCES, 5},    {EPERM, 5},        {EISDIR, 5},
      {ETXTBSY, 5},    {EBADF, 6},    {ENOMEM, 8},    {EROFS, 150},      {ENXIO, 152},
      {ENODEV, 152},   {ENOMEDIUM, 152}, {EIO, 162},  {EXDEV, 162},      {ENOSPC, 101},
      {EFBIG, 101},    {EDQUOT, 101}, {EPIPE, 101},
  };
  for (const auto& c : cases) EXPECT_EQ(dos::Number(dos::CodeFromErrno(c.err)), c.code) << "errno " << c.err;
}

}  // namespace
