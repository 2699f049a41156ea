#pragma once
// Failures the commands raise. Messages are UTF-8 and carry no trailing full
// stop of their own where the error report adds one (see FullStopRule).
#include <stdexcept>
#include <string>

namespace kd {

class Exception : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// An input/output error with the code of the program's error table.
class EInOutError : public Exception {
public:
    explicit EInOutError(int code);
    int ErrorCode() const { return code_; }
    static std::string MessageFor(int code);

private:
    int code_;
};

// A failed allocation: each command turns it into its own box.
class EOutOfMemory : public Exception {
public:
    EOutOfMemory() : Exception("Out of memory") {}
};

// "Cannot create file %s"; the system's error number, where there was one,
// tells a name the file system refuses from other causes.
class EFCreateError : public Exception {
public:
    explicit EFCreateError(const std::string& fileName, int systemError = 0)
        : Exception("Cannot create file " + fileName), systemError_(systemError) {}
    int SystemError() const { return systemError_; }

private:
    int systemError_;
};

// A pipe, a device or a folder where a file to read or write was named.
class ENotRegularFile : public Exception {
public:
    explicit ENotRegularFile(const std::string& fileName)
        : Exception(fileName + " is not a regular file") {}
};

// "Cannot open file %s"
class EFOpenError : public Exception {
public:
    explicit EFOpenError(const std::string& fileName)
        : Exception("Cannot open file " + fileName) {}
};

// "Bitmap image is not valid"
class EInvalidGraphic : public Exception {
public:
    EInvalidGraphic() : Exception("Bitmap image is not valid") {}
};

// The text of the box a command shows when its buffer cannot be had, for an
// activity such as "exporting the file".
std::string AllocationFailureMessage(const std::string& activity);

// The general error report adds a full stop when the last character's code is above '.'.
std::string FullStopRule(const std::string& message);

// Maps an errno value onto the program's input/output error codes.
int IoCodeFromErrno(int err);

#ifdef _WIN32
// Maps a Windows error code (GetLastError) onto the same table: the table's
// codes are Windows's own, so most map to themselves.
int IoCodeFromWinError(unsigned long err);
#endif

} // namespace kd
