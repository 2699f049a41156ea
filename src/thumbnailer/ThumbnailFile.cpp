#include "thumbnailer/ThumbnailFile.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include <QBuffer>
#include <QByteArray>
#include <QImage>
#include <QImageWriter>

#include "image/Thumbnail.h"
#include "platform/Exceptions.h"
#include "platform/Files.h"
#include "platform/Journal.h"

namespace kd {

namespace {

// The temporary file being written, for a signal handler to remove.
char pendingPath[PATH_MAX];
volatile sig_atomic_t pending = 0;
volatile sig_atomic_t committed = 0; // the output is in place, whole

// Holds off the signals that end the program while the temporary file's
// name is being recorded or the file is being renamed, so that a stop
// leaves no file behind and never one whose success went untold.
class EndingSignalsHeldOff {
public:
    EndingSignalsHeldOff()
    {
        sigset_t ending;
        sigemptyset(&ending);
        for (int s : {SIGALRM, SIGINT, SIGTERM, SIGHUP})
            sigaddset(&ending, s);
        sigprocmask(SIG_BLOCK, &ending, &before_);
    }
    ~EndingSignalsHeldOff() { sigprocmask(SIG_SETMASK, &before_, nullptr); }
    EndingSignalsHeldOff(const EndingSignalsHeldOff&) = delete;
    EndingSignalsHeldOff& operator=(const EndingSignalsHeldOff&) = delete;

private:
    sigset_t before_;
};

int hexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

std::string folderOf(const std::string& path)
{
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// The file as it was when first looked at; a writer changes one of these.
struct Version {
    dev_t device;
    ino_t inode;
    off_t size;
    timespec modified;
    timespec changed;
};

Version versionOf(const TFile& f)
{
    struct stat st {};
    if (::fstat(f.Handle(), &st) != 0)
        throw EInOutError(IoCodeFromErrno(errno));
    return {st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
}

bool sameVersion(const Version& a, const Version& b)
{
    return a.device == b.device && a.inode == b.inode && a.size == b.size &&
           a.modified.tv_sec == b.modified.tv_sec && a.modified.tv_nsec == b.modified.tv_nsec &&
           a.changed.tv_sec == b.changed.tv_sec && a.changed.tv_nsec == b.changed.tv_nsec;
}

QByteArray encodePng(const ScaledPicture& picture)
{
    const QImage image(picture.Bgr.data(), int(picture.Width), int(picture.Height), qsizetype(picture.Width) * 3,
                       QImage::Format_BGR888);
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, "png");
    if (!writer.write(image))
        throw Exception("The picture could not be encoded as PNG: " + writer.errorString().toStdString());
    return png;
}

// Writes the bytes to a new file in the output's folder and renames it to
// the output; on any failure the new file is removed again.
void writeAtomically(const std::string& output, const QByteArray& bytes)
{
    std::string temporary = folderOf(output) + "/.kelvaro-thumbnail-XXXXXX";
    if (temporary.size() >= sizeof pendingPath)
        throw EFCreateError(output, ENAMETOOLONG);
    int fd;
    {
        EndingSignalsHeldOff held;
        fd = ::mkostemp(temporary.data(), O_CLOEXEC);
        if (fd < 0)
            throw EFCreateError(output, errno);
        std::memcpy(pendingPath, temporary.c_str(), temporary.size() + 1);
        pending = 1;
    }
    auto fail = [&](int err) {
        EndingSignalsHeldOff held;
        ::unlink(pendingPath);
        pending = 0;
        throw EFCreateError(output, err);
    };
    const char* p = bytes.constData();
    for (qsizetype left = bytes.size(); left > 0;) {
        const ssize_t put = ::write(fd, p, size_t(left));
        if (put < 0 && errno == EINTR)
            continue;
        if (put <= 0) {
            const int err = put < 0 ? errno : ENOSPC;
            ::close(fd);
            fail(err);
        }
        p += put;
        left -= put;
    }
    // The file manager reads the output at once and keeps a copy of its own:
    // no flush to disk is needed, only that the name never shows part of it.
    if (::close(fd) != 0)
        fail(errno);
    EndingSignalsHeldOff held;
    if (::rename(pendingPath, output.c_str()) != 0) {
        const int err = errno;
        ::unlink(pendingPath);
        pending = 0;
        throw EFCreateError(output, err);
    }
    pending = 0;
    committed = 1;
}

} // namespace

std::string LocalPathOf(const std::string& pathOrUri)
{
    static const std::string kFileScheme = "file://";
    if (pathOrUri.compare(0, kFileScheme.size(), kFileScheme) != 0) {
        if (pathOrUri.find("://") != std::string::npos && pathOrUri.find('/') > pathOrUri.find("://"))
            throw Exception("Only local files can be shown: " + pathOrUri);
        return pathOrUri;
    }
    // file:///path or file://localhost/path, escapes decoded.
    std::string rest = pathOrUri.substr(kFileScheme.size());
    if (rest.compare(0, 9, "localhost") == 0)
        rest.erase(0, 9);
    if (rest.empty() || rest[0] != '/')
        throw Exception("Only local files can be shown: " + pathOrUri);
    std::string path;
    for (size_t i = 0; i < rest.size(); ++i) {
        int hi;
        int lo;
        if (rest[i] == '%' && i + 2 < rest.size() && (hi = hexDigit(rest[i + 1])) >= 0 &&
            (lo = hexDigit(rest[i + 2])) >= 0) {
            path.push_back(static_cast<char>(hi * 16 + lo));
            i += 2;
        } else {
            path.push_back(rest[i]);
        }
    }
    if (path.find('\0') != std::string::npos)
        throw Exception("Only local files can be shown: " + pathOrUri);
    return path;
}

void WriteArchiveThumbnail(const std::string& archivePath, const std::string& output, uint32_t size)
{
    if (HasJournal(archivePath))
        throw Exception(kChangeWaits);
    TFile archive;
    // No lock: a user's command must never fail because a file manager is looking.
    archive.ResetReadOnly(archivePath, ShareMode::Unlocked);
    const Version before = versionOf(archive);
    const std::optional<ThumbnailPicture> picture = FindThumbnailPicture(archive);
    if (!picture)
        throw Exception(kNoPicture);
    const ScaledPicture scaled = ReadThumbnail(archive, *picture, size);
    // A writer that began meanwhile may have left part of a change in what was read.
    if (!sameVersion(before, versionOf(archive)) || HasJournal(archivePath))
        throw Exception(kChangedWhileRead);
    archive.Close();
    writeAtomically(output, encodePng(scaled));
}

bool RemovePendingThumbnail() noexcept
{
    if (pending)
        ::unlink(pendingPath);
    return committed;
}

} // namespace kd
