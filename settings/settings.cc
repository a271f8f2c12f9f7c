/*
 * Turns the TVX and TASK environment variables and the -N switch into an installation directory
 * and a node number, then reads the two configuration records into the Installation.
 * LoadSettingsOrEnd runs the steps in a fixed order, because the configuration file's name depends
 * on both the directory and the node. HoldDirectoryOrEnd must come after it, since it compares the
 * directory with the identity noted during the load. A missing file or a failed open ends the run
 * here instead of returning an error, while a check lists held files and goes on.
 */
#include "settings/settings.h"

#include <limits>

#include "errors/errors.h"

namespace settings {

namespace {

constexpr std::uint16_t kDefaultNode = 1;
constexpr std::uint16_t kHighestNode = 250;
constexpr int kRetryDelayMs = 500;
// 60 * 1000 / 500 gives 120 pauses; the refusal that follows the last of them ends the run.
constexpr int kRefusalsWaitedFor = kHeldFileWaitSeconds * 1000 / kRetryDelayMs;
// The screen stays blank while the load waits, so after a second the
// operator is told what it waits for.
constexpr int kRefusalsBeforeNotice = 1000 / kRetryDelayMs;

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Leading zeros do not count against the limit, so 000000007 gives 7. Testing the bound after each
// digit also keeps the 64-bit sum from wrapping on a long text.
std::optional<std::uint32_t> ParseHex(std::string_view digits) {
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : digits) {
    const int d = HexDigit(c);
    if (d < 0) return std::nullopt;
    value = value * 16 + static_cast<std::uint64_t>(d);
    if (value > 0xFFFFFFFFu) return std::nullopt;  // more than eight significant digits
  }
  return static_cast<std::uint32_t>(value);
}

std::optional<std::uint64_t> ParseDecimal(std::string_view digits) {
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Lets through one more than the largest int32, because -2147483648 needs the magnitude
    // 2147483648. ParseWholeNumber refuses that value when there is no minus sign.
    if (value > 0x80000000u) return std::nullopt;
  }
  return value;
}

void WriteTwoLines(dos::Console& con, const char* first, const char* second) {
  dos::WriteLineOrEnd(con, first);
  dos::WriteLineOrEnd(con, second);
}

void EstablishSystemPath(Installation& inst, dos::Surroundings& host) {
  std::string path = host.GetEnv("TVX");
  // An unset TVX means the current directory. A relative one is resolved against it below: data
  // under /work/ becomes /work/data/.
  if (path.empty()) path = host.CurrentDir();
  if (!path.empty() && path.back() != '/') path += '/';
  inst.system_path = dos::FullPath(path, host.CurrentDir());
}

void EstablishNodeNumber(Installation& inst, dos::Surroundings& host) {
  constexpr size_t kLongestText = 255;
  inst.node_number = kDefaultNode;
  const std::string task = host.GetEnv("TASK").substr(0, kLongestText);
  if (!task.empty()) SetNodeNumber(inst, task);
  // The switch overrides TASK only when it carries a value. A malformed value does not fall back
  // to TASK: with TASK=3, -Nx gives node 1, while a bare -N leaves 3.
  const std::string param = ParamValue(host, "-N");
  if (!param.empty()) SetNodeNumber(inst, param);
}

void ReadRecord(Installation& inst, errors::Reporter& reporter, dos::Surroundings& host,
                WhenHeld when_held, const std::string& name, std::uint8_t* record,
                std::uint16_t size) {
  dos::RecordFile file;
  // Only a check gets false here. The record then keeps its earlier bytes, zeros in a fresh
  // Installation, so held_files must be consulted before its contents are relied on.
  if (!OpenSharedOrEnd(file, name, size, host, when_held)) {
    inst.held_files.push_back(name);
    return;
  }
  reporter.ReadOrEnd(file, record, 1);
  reporter.CloseOrEnd(file);
}

void LoadConfiguration(Installation& inst, dos::Console& con, dos::Surroundings& host,
                       errors::Reporter& reporter, WhenHeld when_held) {
  const std::string name = ResolveConfigName(inst, "CONFIG");
  inst.config_name = name;
  dos::Code search = dos::kOk;
  if (!EntryExists(name, &search)) {
    // With no file for the node and none in the current directory, the name tested lies in the
    // installation directory. A path error therefore points at TVX, any other code at the file.
    if (search == dos::kPathNotFound) {
      WriteTwoLines(con, "\xFE System Path Invalid.",
                    "\xFE Please Change TVX Environment Variable.");
    } else {
      WriteTwoLines(con, "\xFE CONFIG.TVX not found", "\xFE Use CONFIG.EXE to Create it");
    }
    dos::Halt(1);
  }
  const std::string constants = inst.File("CONSTANT.TVX");
  if (!EntryExists(constants)) {
    WriteTwoLines(con, "\xFE CONSTANT.TVX not found", "\xFE Use CONFIG.EXE to Create it");
    dos::Halt(1);
  }
  // Noted before the records are read, so that a directory put in its place later shows up as a
  // different one in HoldDirectoryOrEnd.
  inst.directory = dos::IdOf(inst.system_path);
  ReadRecord(inst, reporter, host, when_held, constants, inst.constant_record.data(),
             kConstantRecordSize);
  ReadRecord(inst, reporter, host, when_held, name, inst.config_record.data(), kConfigRecordSize);
  con.SetSnowCheck(inst.config_record[kSnowCheckOffset] != 0);
}

}  // namespace

std::optional<std::int32_t> ParseWholeNumber(std::string_view text) {
  size_t i = text.find_first_not_of(' ');
  if (i == std::string_view::npos) return std::nullopt;
  text.remove_prefix(i);
  bool negative = false;
  if (text[0] == '+' || text[0] == '-') {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  std::int64_t value = 0;
  if (!text.empty() && text[0] == '$') {
    auto hex = ParseHex(text.substr(1));
    if (!hex) return std::nullopt;
    value = static_cast<std::int32_t>(*hex);  // a two's-complement pattern
  } else {
    // Decimal text must fit an int32 with its sign, whereas eight hex digits may set the top bit:
    // $FFFFFFFF is -1.
    auto dec = ParseDecimal(text);
    if (!dec || (*dec == 0x80000000u && !negative)) return std::nullopt;
    value = static_cast<std::int64_t>(*dec);
  }
  // Negating in 64 bits cannot overflow. For -$80000000 the value goes from -2147483648 to
  // 2147483648, and the cast through uint32 wraps it back to -2147483648.
  if (negative) value = -value;
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(value));
}

void SetNodeNumber(Installation& inst, std::string_view text) {
  const auto n = ParseWholeNumber(text);
  if (!n) {
    inst.node_number = kDefaultNode;
    return;
  }
  // The range is applied after the cut to 16 bits: 65543 becomes 7, 65536 becomes 0 and then 1,
  // and -1 becomes 65535 and then 250.
  std::uint16_t node = static_cast<std::uint16_t>(static_cast<std::uint32_t>(*n) & 0xFFFF);
  if (node == 0) node = kDefaultNode;
  if (node > kHighestNode) node = kHighestNode;
  inst.node_number = node;
}

std::string ParamValue(dos::Surroundings& host, std::string_view switch_text) {
  constexpr size_t kLongestValue = 255;
  for (const std::string& word : host.Words()) {
    // The first match settles the search even if nothing follows the switch, so -N before -N5
    // gives an empty value. Only the comparison uses upper case; the value keeps the case it was
    // typed in.
    if (dos::UpCaseText(word).compare(0, switch_text.size(), switch_text) == 0) {
      return word.substr(switch_text.size(), kLongestValue);
    }
  }
  return "";
}

bool EntryExists(std::string_view name, dos::Code* result) {
  const dos::Code code = dos::EntryStatus(name);
  if (result) *result = code;
  return code == dos::kOk;
}

std::string ResolveConfigName(const Installation& inst, std::string_view base) {
  const std::string own = inst.File(std::string(base) + "." + std::to_string(inst.node_number));
  if (EntryExists(own)) return own;
  const std::string here = dos::ResolveName("", std::string(base) + ".TVX");
  if (EntryExists(here)) return here;
  // Returned even if no such file exists, so the caller has to test it, as LoadConfiguration does.
  return inst.File(std::string(base) + ".TVX");
}

bool OpenSharedOrEnd(dos::RecordFile& file, std::string_view name, std::uint16_t record_size,
                     dos::Surroundings& host, WhenHeld when_held) {
  for (int refusals = 0;; ++refusals) {
    const dos::Code code = file.Open(name, dos::OpenMode::kReadOnly, record_size);
    if (code == dos::kOk) return true;
    // Only a refusal because the file is in use is worth waiting for; any other code ends the run
    // before a pause or a notice.
    if (!file.RefusedAsInUse()) dos::RunError(code);
    if (when_held == WhenHeld::kReport) return false;
    if (refusals == kRefusalsWaitedFor) dos::RunError(code);
    // Reached once, on the third refusal, after two pauses of 500 ms.
    if (refusals == kRefusalsBeforeNotice) {
      host.Notice("waiting for " + std::string(name) + ", held by " + host::WriteLockHolders(name) +
                  "; giving up after " + std::to_string(kHeldFileWaitSeconds) + " s");
    }
    host.Delay(kRetryDelayMs);
  }
}

void HoldDirectoryOrEnd(const Installation& inst, dos::Console& con) {
  const dos::Code code = dos::HoldDirectoryFollowingOwnedLinks(inst.system_path);
  // Too many files open, and the like: a failure of the run like any other.
  if (code != dos::kOk && code != dos::kAccessDenied) dos::RunError(code);
  // Only access denied is left at this point, and it gets a message of its own.
  if (code != dos::kOk) {
    dos::WriteLineOrEnd(
        con, dos::Line("\xFE ")
                 .Host(inst.system_path)
                 .Text(" cannot be held open (access denied): a link on its path is followed only "
                       "when root or the owner of what it leads to owns it; this run changes "
                       "nothing."));
    dos::Halt(1);
  }
  // From here on the name reaches the directory held.
  if (dos::IdOf(inst.system_path) != inst.directory) {
    dos::WriteLineOrEnd(con, dos::Line("\xFE ")
                                 .Host(inst.system_path)
                                 .Text(" was replaced after its configuration was read; this run "
                                       "changes nothing."));
    dos::Halt(1);
  }
}

void LoadSettingsOrEnd(Installation& inst, dos::Console& con, dos::Surroundings& host,
                       errors::Reporter& reporter, WhenHeld when_held) {
  con.SetTextAttribute(7);
  con.SetBreakChecking(false);
  // Path and node come first because ResolveConfigName builds its candidates from both.
  EstablishSystemPath(inst, host);
  EstablishNodeNumber(inst, host);
  LoadConfiguration(inst, con, host, reporter, when_held);
}

}  // namespace settings
