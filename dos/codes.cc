#include "dos/codes.h"

#include <cerrno>
#include <cstring>

namespace dos {

Code CodeFromErrno(int err) {
  switch (err) {
    case 0: return kOk;
    case ENOENT: return kFileNotFound;
    case ENOTDIR: return kPathNotFound;
    case ENAMETOOLONG: return kPathNotFound;
    case ELOOP: return kPathNotFound;
    case EMFILE: return kTooManyOpenFiles;
    case ENFILE: return kTooManyOpenFiles;
    case EACCES: return kAccessDenied;
    case EPERM: return kAccessDenied;
    case EISDIR: return kAccessDenied;
    case ETXTBSY: return kAccessDenied;
    case EBADF: return kInvalidHandle;
    case ENOMEM: return kOutOfMemory;
    case EROFS: return kWriteProtected;
    case ENXIO: return kDriveNotReady;
    case ENODEV: return kDriveNotReady;
    case ENOMEDIUM: return kDriveNotReady;
    case ENOSPC: return kShortWrite;
    case EFBIG: return kShortWrite;
    case EDQUOT: return kShortWrite;
    case EPIPE: return kShortWrite;
    default: return kGeneralFailure;  // EIO and anything unlisted
  }
}

std::string Reason(int err) { return std::strerror(err); }

}  // namespace dos
