#include <array>

#include "driver/driver.h"

namespace driver {

namespace {

constexpr std::int32_t kFreeSpaceMinimum = 5'242'880;

struct Prerequisite {
  const char* file;
  const char* missing;
};
constexpr std::array<Prerequisite, 4> kPrerequisites = {{
    {"FILES.TVX", "FILES.TVX not found"},
    {"FILEPATH.TVX", "FILEPATH.TVX not found"},
    {"LIMITS.TVX", "LIMITS.TVX not found"},
    {"ECHOMGR.TVX", "ECHOMGR.TVX not found"},
}};

struct UpdatePass {
  const char* question;
  const char* updating;
  const char* file;
  std::uint16_t record_length;
  std::uint16_t offset;
};
constexpr std::array<UpdatePass, 2> kPasses = {{
    {"Update Messages.Tvx", "\xFE Updating Messages.Tvx", "MESSAGES.TVX", 272, 219},
    {"Update Files.Tvx", "\xFE Updating Files.Tvx", "FILES.TVX", 128, 34},
}};

constexpr const char* kIndexUtility = "TVXUTIL.EXE";
constexpr std::array<const char*, 2> kIndexOptions = {"-BUILDMSGIDX", "-BUILDFILEIDX"};

void WriteBanner(dos::Console& con) {
  dos::WriteLine(con, "\xFE Tolvex 1.20 to 1.48g0 Conversion");
  dos::WriteEmptyLine(con);
  dos::WriteLine(con, "\xFE If, the conversion does not FULLY complete, you are advised to restore");
  dos::WriteLine(con, "\xFE your BACKUP.  And contact your nearest Tolvex Support Site!");
  dos::WriteEmptyLine(con);
}

void CheckFreeSpace(dos::Console& con, dos::Host& host) {
  if (host.FreeSpace() < kFreeSpaceMinimum) {
    dos::WriteLine(con, "\xFE At least 5 Meg of disk space is required for conversion");
    dos::Halt(0);
  }
}

void CheckPrerequisites(const settings::Installation& inst, dos::Console& con) {
  for (const Prerequisite& p : kPrerequisites) {
    if (!dos::FileExists(inst.File(p.file))) {
      dos::WriteLine(con, p.missing);
      dos::Halt(1);
    }
  }
}

}  // namespace

bool AskYesNo(dos::Console& con, std::string_view text) {
  const dos::Line prompt = dos::Line("\xFE ").Text(text).Text(" (Y/N)");
  std::uint8_t answer = 0;
  do {
    dos::WriteText(con, prompt);
    answer = dos::UpCase(dos::ReadKey(con));
  } while (answer != 'Y' && answer != 'N');
  dos::WriteLine(con, std::string(1, static_cast<char>(answer)));
  dos::WriteEmptyLine(con);
  return answer == 'Y';
}

void RunConversion(const settings::Installation& inst, dos::Console& con, dos::Host& host) {
  WriteBanner(con);
  if (!AskYesNo(con, "Convert Now")) dos::Halt(0);
  CheckFreeSpace(con, host);
  CheckPrerequisites(inst, con);
  for (const UpdatePass& pass : kPasses) {
    if (!AskYesNo(con, pass.question)) continue;
    dos::WriteLine(con, pass.updating);
    PatchRecords(inst.File(pass.file), pass.record_length, pass.offset);
  }
  for (const char* option : kIndexOptions) host.RunProgram(kIndexUtility, option);
  dos::WriteEmptyLine(con);
  dos::WriteLine(con, "\xFE Conversion Completed OK");
  dos::Halt(0);
}

}  // namespace driver
