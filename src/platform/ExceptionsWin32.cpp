#include "platform/Exceptions.h"

#include <windows.h>

namespace kd {

int IoCodeFromWinError(unsigned long err)
{
    switch (err) {
    case ERROR_HANDLE_DISK_FULL:
    case ERROR_DISK_FULL:
    case 1295: return 101; // the disk quota is used up
    case ERROR_HANDLE_EOF: return 100;
    // A range locked by another opener is the same conflict as its sharing.
    case ERROR_LOCK_VIOLATION: return 32;
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME:
    case ERROR_DIRECTORY: return 123;
    // The system's own numbers that are the table's "short read" and "disk
    // full" would be told as those: a general failure instead.
    case 100:
    case 101: return 31;
    case ERROR_SUCCESS: return 31;
    default: return int(err);
    }
}

} // namespace kd
