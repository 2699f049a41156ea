#include "platform/Exceptions.h"

#include <cerrno>

namespace kd {

EInOutError::EInOutError(int code) : Exception(MessageFor(code)), code_(code) {}

std::string EInOutError::MessageFor(int code)
{
    switch (code) {
    case 2: return "File not found";
    case 3: return "Invalid filename";
    case 4: return "Too many open files";
    case 5: return "File access denied";
    case 100: return "Read beyond end of file";
    case 101: return "Disk full";
    default: return "I/O error " + std::to_string(code);
    }
}

std::string AllocationFailureMessage(const std::string& activity)
{
    return "Failed to allocate the needed memory for this operation. \r\nAttempt at " + activity +
           " has been cancelled";
}

std::string FullStopRule(const std::string& message)
{
    if (!message.empty() && static_cast<unsigned char>(message.back()) > '.')
        return message + ".";
    return message;
}

int IoCodeFromErrno(int err)
{
    switch (err) {
    case ENOENT: return 2;
    case ENOTDIR: return 3;
    case EMFILE:
    case ENFILE: return 4;
    case EACCES:
    case EPERM:
    case EROFS:
    case EISDIR: return 5;
    case ENOSPC:
    case EDQUOT: return 101;
    case EWOULDBLOCK: return 32; // a sharing conflict, as the system reported it
    default: return err;
    }
}

} // namespace kd
