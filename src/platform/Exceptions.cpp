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
    // The failures the table names keep its codes. Every other error gets
    // the code the program's original platform gives for the same failure,
    // which never collides with the table (the system's own numbers do: EIO
    // is 5, ENETDOWN 100); what has no counterpart there is a general failure.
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
#ifdef EDQUOT
    case EDQUOT:
#endif
        return 101;

    case EWOULDBLOCK: // a lock held by another opener, as the system reports it
#ifdef ETXTBSY
    case ETXTBSY:
#endif
        return 32;         // sharing violation
    case EBADF: return 6;            // invalid handle
    case ENOMEM: return 8;           // not enough memory
    case EXDEV: return 17;           // not the same device
#ifdef ENOMEDIUM
    case ENOMEDIUM:
#endif
        return 21;       // device not ready
    case EBUSY: return 170;          // busy
    case EEXIST: return 80;          // file exists
    case ENOTTY: return 1;           // invalid function
    case EINVAL: return 87;          // invalid parameter
    case EPIPE: return 109;          // broken pipe
    case ESPIPE: return 132;         // seek on a device
    case ENOTEMPTY: return 145;      // folder not empty
    case ENAMETOOLONG: return 206;   // file name too long
    case EFBIG: return 223;          // file too large
    case ENOSYS:
#ifdef EOPNOTSUPP
    case EOPNOTSUPP:
#endif
        return 50;      // not supported
    case ENXIO:
    case ENODEV: return 55;          // device does not exist
    case ENOLCK: return 36;          // sharing buffer exceeded
    case EDEADLK: return 1131;       // possible deadlock
#ifdef EOVERFLOW
    case EOVERFLOW:
#endif
        return 534;      // arithmetic overflow
#ifdef ELOOP
    case ELOOP:
#endif
        return 1921;         // name cannot be resolved
#ifdef EMLINK
    case EMLINK:
#endif
        return 1142;        // too many links
    case EILSEQ: return 1113;        // no mapping for the character
#ifdef EUCLEAN
    case EUCLEAN:
#endif
#ifdef EBADMSG
    case EBADMSG:
#endif
        return 1392;       // file corrupt
    case EIO: return 1117;           // device input/output error
#ifdef ECANCELED
    case ECANCELED:
#endif
    case EINTR: return 1223;         // cancelled
#ifdef ETIMEDOUT
    case ETIMEDOUT:
#endif
        return 1460;     // timeout
#ifdef ESTALE
    case ESTALE:
#endif
#ifdef EREMOTEIO
    case EREMOTEIO:
#endif
#ifdef ENOLINK
    case ENOLINK:
#endif
#ifdef ECOMM
    case ECOMM:
#endif
#ifdef EPROTO
    case EPROTO:
#endif
#ifdef ENODATA
    case ENODATA:
#endif
        return 59;         // unexpected network error
#ifdef ENETDOWN
    case ENETDOWN:
#endif
        return 10050;
#ifdef ENETUNREACH
    case ENETUNREACH:
#endif
        return 10051;
#ifdef ENETRESET
    case ENETRESET:
#endif
        return 10052;
#ifdef ECONNABORTED
    case ECONNABORTED:
#endif
        return 10053;
#ifdef ECONNRESET
    case ECONNRESET:
#endif
        return 10054;
#ifdef ENOBUFS
    case ENOBUFS:
#endif
        return 10055;
#ifdef ENOTCONN
    case ENOTCONN:
#endif
        return 10057;
#ifdef ESHUTDOWN
    case ESHUTDOWN:
#endif
        return 10058;
#ifdef ECONNREFUSED
    case ECONNREFUSED:
#endif
        return 10061;
#ifdef EHOSTDOWN
    case EHOSTDOWN:
#endif
        return 10064;
#ifdef EHOSTUNREACH
    case EHOSTUNREACH:
#endif
        return 10065;
    default: return 31;              // general failure
    }
}

} // namespace kd
