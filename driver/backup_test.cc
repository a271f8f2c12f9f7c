#include "driver/backup.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>

#include "host/copy.h"
#include "host/restore.h"
#include "tests/driver_support.h"

namespace {

using testing_support::EndCodeOf;
using testing_support::FakeConsole;
using testing_support::kFiles;
using testing_support::kMessages;
using testing_support::SmallInstallation;
using testing_support::TempDir;

// The entries of a directory, by name.
std::vector<std::string> Listing(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The same with each file's bytes.
std::map<std::string, std::string> Contents(const std::string& dir) {
  std::map<std::string, std::string> files;
  for (const std::string& name : Listing(dir)) {
    files[name] = testing_support::ReadFile(dir + "/" + name);
  }
  return files;
}

class BackUpFilesTest : public testing::Test {
 public:
  // The exit code the backup ended with, or -1 when it returned.
  int BackUp(const std::string& dir) {
    con = FakeConsole();
    return EndCodeOf([&] { driver::BackUpFiles(i.inst, con, dir); });
  }

  testing_support::InProcessEnds ends;
  SmallInstallation i;
  TempDir elsewhere;
  FakeConsole con;
};

TEST_F(BackUpFilesTest, TheCopiesAndTheirManifestAreAllTheBackupLeaves) {
  ASSERT_EQ(rename((i.path() + "MESSAGES.TVX").c_str(), (i.path() + "messages.tvx").c_str()), 0);
  const std::string dir = elsewhere.path() + "new/deeper/";
  EXPECT_EQ(BackUp(dir), -1);
  EXPECT_EQ(con.output, "\xFE Backed up to " + dir + "messages.tvx (816 bytes, verified)\r\n" +
                            "\xFE Backed up to " + dir + "FILES.TVX (256 bytes, verified)\r\n");
  EXPECT_EQ(Listing(dir), (std::vector<std::string>{"FILES.TVX", "SHA256SUMS", "messages.tvx"}));
  std::string text;
  ASSERT_EQ(host::ReadManifest(dir, text), dos::kOk);
  std::vector<host::ManifestEntry> entries;
  ASSERT_TRUE(host::ParseManifest(text, entries)) << text;
  ASSERT_EQ(entries.size(), 2u);
  for (size_t n = 0; n < entries.size(); ++n) {
    const std::string name = n == 0 ? "messages.tvx" : kFiles.file;
    EXPECT_EQ(entries[n].name, name);
    EXPECT_EQ(testing_support::ReadFile(dir + name), i.dir.Read(name));
    std::string digest;
    std::int64_t bytes = 0;
    ASSERT_EQ(host::FileDigest(i.path() + name, digest, bytes), dos::kOk);
    EXPECT_EQ(entries[n].digest, digest) << name;
  }
}

std::int64_t free_bytes = 0;  // what statvfs says below

// Each refusal ends with exit code 1 and its one line, and leaves the
// backup directory as it was found: what the backup made is gone again.
TEST_F(BackUpFilesTest, EachRefusalLeavesTheDirectoryAsItWas) {
  const std::string before_messages = i.dir.Read(kMessages.file);
  const struct {
    const char* what;
    std::function<std::string(SmallInstallation&, TempDir&)> make;  // gives the backup directory
    std::function<std::string(const std::string& dir, const std::string& inst)> why;
  } cases[] = {
      {"the installation itself", [](SmallInstallation& at, TempDir&) { return at.path(); },
       [](const std::string& dir, const std::string& inst) {
         return dir + " lies inside the installation directory " + inst;
       }},
      {"a new directory inside it",
       [](SmallInstallation& at, TempDir&) { return at.path() + "bk/new/"; },
       [](const std::string& dir, const std::string& inst) {
         return dir + " lies inside the installation directory " + inst;
       }},
      {"inside it through a link",
       [](SmallInstallation& at, TempDir& outside) {
         const std::string link = outside.path() + "link";
         EXPECT_EQ(symlink(at.path().c_str(), link.c_str()), 0);
         return link + "/bk/";
       },
       [](const std::string& dir, const std::string& inst) {
         return dir + " lies inside the installation directory " + inst;
       }},
      {"an earlier backup's copy, in any case",
       [](SmallInstallation&, TempDir& outside) {
         outside.Write("messages.tvx", "earlier");
         return outside.path();
       },
       [](const std::string& dir, const std::string&) {
         return dir + " already holds " + kMessages.file;
       }},
      {"an earlier backup's manifest",
       [](SmallInstallation&, TempDir& outside) {
         outside.Write(host::kManifestName, "earlier");
         return outside.path();
       },
       [](const std::string& dir, const std::string&) {
         return dir + " already holds " + host::kManifestName;
       }},
      {"too little room for both copies",
       [](SmallInstallation&, TempDir& outside) {
         free_bytes = 816 + 256 - 1;
         dos::sys.statvfs = [](const char*, struct statvfs* st) {
           *st = {};
           st->f_bavail = static_cast<fsblkcnt_t>(free_bytes);
           st->f_frsize = 1;
           return 0;
         };
         return outside.path() + "new/";
       },
       [](const std::string& dir, const std::string&) {
         return dir + " has 1071 bytes free; the copies need 1072";
       }},
  };
  for (const auto& c : cases) {
    testing_support::SyscallsGuard guard;
    TempDir outside;
    const std::string dir = c.make(i, outside);
    const std::map<std::string, std::string> found = Contents(dir);
    EXPECT_EQ(BackUp(dir), 1) << c.what;
    EXPECT_EQ(con.output,
              "\xFE Backup refused: " + c.why(dir, i.path()) + "; nothing is converted\r\n")
        << c.what;
    EXPECT_EQ(Contents(dir), found) << c.what;
    EXPECT_EQ(Listing(i.path()),
              (std::vector<std::string>{"CONFIG.TVX", "ECHOMGR.TVX", "FILEPATH.TVX", "FILES.TVX",
                                        "LIMITS.TVX", "MESSAGES.TVX"}))
        << c.what;
    EXPECT_EQ(i.dir.Read(kMessages.file), before_messages) << c.what;
  }
}

}  // namespace
