#include "host/restore.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "host/copy.h"
#include "tests/test_support.h"

namespace {

using testing_support::FaultPlan;
using testing_support::TempDir;

const std::string kSum(64, 'a');

TEST(Manifest, IsReadAsSha256sumWritesIt) {
  const std::vector<host::ManifestEntry> entries = {{kSum, "messages.tvx"},
                                                    {std::string(64, '0'), "FILES.TVX"}};
  const std::string text = host::ManifestText(entries);
  EXPECT_EQ(text, kSum + "  messages.tvx\n" + std::string(64, '0') + "  FILES.TVX\n");
  std::vector<host::ManifestEntry> back;
  ASSERT_TRUE(host::ParseManifest(text, back));
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back[0].digest, kSum);
  EXPECT_EQ(back[1].name, "FILES.TVX");
  const struct {
    std::string text;
    bool ok;
    std::string name;
  } cases[] = {
      {"", true, ""},
      {std::string(64, 'A') + " *MESSAGES.TVX\n", true, "MESSAGES.TVX"},  // binary mode
      {kSum + "  MESSAGES.TVX", false, ""},                               // no line end
      {kSum + " MESSAGES.TVX\n", false, ""},
      {std::string(63, 'a') + "  MESSAGES.TVX\n", false, ""},
      {std::string(64, 'g') + "  MESSAGES.TVX\n", false, ""},
      {kSum + "  \n", false, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(host::ParseManifest(c.text, back), c.ok) << c.text;
    if (c.ok && !c.name.empty()) {
      ASSERT_EQ(back.size(), 1u);
      EXPECT_EQ(back[0].name, c.name);
      EXPECT_EQ(back[0].digest, kSum);  // lower case, as sha256sum writes it
    }
  }
}

TEST(Manifest, AMissingOneIsFileNotFound) {
  TempDir dir;
  std::string text;
  EXPECT_EQ(host::ReadManifest(dir.path(), text), dos::kFileNotFound);
  dir.Write("SHA256SUMS", kSum + "  FILES.TVX\n");
  EXPECT_EQ(host::ReadManifest(dir.path(), text), dos::kOk);
  EXPECT_EQ(text, kSum + "  FILES.TVX\n");
}

struct Entry {
  ino_t ino;
  mode_t mode;
  nlink_t links;
};

Entry Look(const std::string& path) {
  struct stat st;
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  return {st.st_ino, st.st_mode & 07777, st.st_nlink};
}

TEST(PutBack, WritesInPlaceKeepingTheFileAndSetsTheCopysSize) {
  std::string back;
  for (size_t now : {size_t{0}, size_t{1000}, size_t{3 << 20}, size_t{5 << 20}}) {
    TempDir dir;
    const std::string copy = dir.Write("copy", std::string(3 << 20, 'c') + "end");
    const std::string target = dir.Write("MESSAGES.TVX", std::string(now, 'x'));
    ASSERT_EQ(chmod(target.c_str(), 0640), 0);
    ASSERT_EQ(link(target.c_str(), (dir.path() + "hard").c_str()), 0);
    const Entry before = Look(target);
    ASSERT_EQ(host::PutBack(copy, target, false, back), dos::kOk) << now;
    EXPECT_TRUE(dir.Read("MESSAGES.TVX") == dir.Read("copy")) << now;
    EXPECT_TRUE(dir.Read("hard") == dir.Read("copy")) << now;
    std::string digest;
    std::int64_t bytes = 0;
    ASSERT_EQ(host::FileDigest(copy, digest, bytes), dos::kOk);
    EXPECT_EQ(back, digest);  // the file as read back
    const Entry after = Look(target);
    EXPECT_EQ(after.ino, before.ino);
    EXPECT_EQ(after.mode, 0640u);
    EXPECT_EQ(after.links, 2u);
  }
}

TEST(PutBack, WhatTheDiskGivesBackIsWhatIsHashed) {
  std::string back;
  TempDir dir;
  const std::string copy = dir.Write("copy", std::string(5 << 20, 'c'));
  const std::string target = dir.Write("MESSAGES.TVX", std::string(5 << 20, 'x'));
  std::string digest;
  std::int64_t bytes = 0;
  ASSERT_EQ(host::FileDigest(copy, digest, bytes), dos::kOk);
  {
    testing_support::CorruptReads disk(target);
    ASSERT_EQ(host::PutBack(copy, target, false, back), dos::kOk);
  }
  EXPECT_NE(back, digest);
  EXPECT_TRUE(dir.Read("MESSAGES.TVX") == dir.Read("copy"));  // only the reading was bad
}

// A copy is only read: one without write bits, as a backup kept read-only
// has, is put back all the same.
TEST(PutBack, ACopyWithoutWriteBitsIsPutBack) {
  std::string back;
  TempDir dir;
  const std::string copy = dir.Write("copy", "records");
  ASSERT_EQ(chmod(copy.c_str(), 0444), 0);
  const std::string target = dir.Write("FILES.TVX", "converted");
  EXPECT_EQ(host::PutBack(copy, target, false, back), dos::kOk);
  EXPECT_EQ(dir.Read("FILES.TVX"), "records");
}

TEST(PutBack, MakesAMissingFileWithTheCopysBitsOnlyWhenAsked) {
  std::string back;
  TempDir dir;
  const std::string copy = dir.Write("copy", "records");
  ASSERT_EQ(chmod(copy.c_str(), 0604), 0);
  EXPECT_EQ(host::PutBack(copy, dir.path() + "files.tvx", false, back), dos::kFileNotFound);
  const mode_t old_mask = umask(077);
  EXPECT_EQ(host::PutBack(copy, dir.path() + "files.tvx", true, back), dos::kOk);
  umask(old_mask);
  EXPECT_EQ(dir.Read("files.tvx"), "records");
  EXPECT_EQ(Look(dir.path() + "files.tvx").mode, 0604u);
}

TEST(PutBack, AFailedWriteIsItsCodeAndAnEntryNoFileIsRefused) {
  std::string back;
  TempDir dir;
  const std::string copy = dir.Write("copy", std::string(2 << 20, 'c'));
  const std::string target = dir.Write("MESSAGES.TVX", std::string(2 << 20, 'x'));
  {
    FaultPlan fault(FaultPlan::kPwrite, 2, ENOSPC);
    EXPECT_EQ(host::PutBack(copy, target, false, back), dos::kShortWrite);
  }
  {
    FaultPlan fault(FaultPlan::kFdatasync, 1, EIO);
    EXPECT_EQ(host::PutBack(copy, target, false, back), dos::kGeneralFailure);
  }
  ASSERT_EQ(mkdir((dir.path() + "FILES.TVX").c_str(), 0755), 0);
  EXPECT_EQ(host::PutBack(copy, dir.path() + "FILES.TVX", true, back), dos::kAccessDenied);
  // Run again, the same put-back completes.
  EXPECT_EQ(host::PutBack(copy, target, false, back), dos::kOk);
  EXPECT_TRUE(dir.Read("MESSAGES.TVX") == dir.Read("copy"));
}

}  // namespace
