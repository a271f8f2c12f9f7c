// Failure codes in the numbering the converter has always reported, and the
// one mapping from host errno values onto it.
#pragma once

#include <cstdint>
#include <string>

namespace dos {

// A type of its own, so that a code and a count cannot change places in a
// call. Number() gives the value that reports print.
enum class Code : std::uint16_t {
  kOk = 0,
  kFileNotFound = 2,
  kPathNotFound = 3,
  kTooManyOpenFiles = 4,
  kAccessDenied = 5,
  kInvalidHandle = 6,
  kOutOfMemory = 8,
  kShortRead = 100,
  kShortWrite = 101,
  kFileNotOpen = 103,
  kWriteProtected = 150,
  kDriveNotReady = 152,
  kGeneralFailure = 162,
  kDivisionByZero = 200,
  kGeneralProtection = 216,
  kBreak = 255,
};
using enum Code;

constexpr std::uint16_t Number(Code code) { return static_cast<std::uint16_t>(code); }

// The DOS code for the same situation as a host errno value.
[[nodiscard]] Code CodeFromErrno(int err);

// The host's text for an errno value, for the end of a line that says why.
[[nodiscard]] std::string Reason(int err);

}  // namespace dos
