// The shared parts of kelvaro-cli's commands (see CliSupport.h), and the
// failure line with the plain meaning of an input/output code.
#include "cli/CliSupport.h"

#include <cerrno>
#include <charconv>

#include "platform/Text.h"

namespace kd::cli {

// A write that did not arrive. A reader that went away ends the run quietly
// wherever it happens; on standard error anything else only costs the run
// its success (see main), on standard output it ends the run.
void writeFailed(FILE* stream)
{
    const int err = errno;
    if (ReaderWentAway(err))
        throw OutputClosed();
    if (stream == stdout)
        throw OutputFailed(IoCodeFromErrno(err));
}

void writeOut(FILE* stream, const char* data, size_t n)
{
    if (n != 0 && std::fwrite(data, 1, n, stream) != n)
        writeFailed(stream);
}

void writeOut(FILE* stream, const std::string& text)
{
    writeOut(stream, text.data(), text.size());
}

// Opens a file the way the command's core is about to, and closes it again,
// so a file that is missing, locked or read-only is named before the work.
void probe(const std::string& path, bool forWriting, ShareMode share)
{
    about(path, [&] {
        TFile f;
        if (forWriting)
            f.Reset(path, share);
        else
            f.ResetReadOnly(path, share);
        f.Close();
    });
}

// Appends UTF-8 text with its control characters (C0, DEL, and the C1 range
// that five Windows-1252 bytes decode to) as `prefix` and two hex digits;
// `quotes` escapes '"' and '\\' as well, as a JSON string needs.
void appendEscaped(std::string& out, std::string_view utf8, const char* prefix, bool quotes)
{
    static constexpr char kHex[] = "0123456789ABCDEF";
    for (size_t i = 0; i < utf8.size(); ++i) {
        auto c = static_cast<unsigned char>(utf8[i]);
        unsigned code;
        if (quotes && (c == '"' || c == '\\')) {
            out += '\\';
            out += static_cast<char>(c);
            continue;
        }
        if (c < 0x20 || c == 0x7F) {
            code = c;
        } else if (c == 0xC2 && i + 1 < utf8.size() && static_cast<unsigned char>(utf8[i + 1]) <= 0x9F &&
                   static_cast<unsigned char>(utf8[i + 1]) >= 0x80) {
            code = static_cast<unsigned char>(utf8[++i]);
        } else {
            out += static_cast<char>(c);
            continue;
        }
        out += prefix;
        out += kHex[code >> 4];
        out += kHex[code & 15];
    }
}

std::string shownName(std::string_view name)
{
    return EscapeControls(Cp1252ToUtf8(name));
}

std::string shownName(const TMasEntry& e)
{
    return shownName(e.Name);
}

// A JSON string of UTF-8 text: a parser reads the exact name, while a
// terminal still never receives its control characters raw.
void appendJsonString(std::string& out, std::string_view utf8)
{
    out += '"';
    appendEscaped(out, utf8, "\\u00", true);
    out += '"';
}

// Output is gathered in large blocks, so a long report costs few writes.
void flushIfLarge(std::string& out)
{
    if (out.size() >= (1u << 20)) {
        writeOut(stdout, out);
        out.clear();
    }
}

namespace {

// What the input/output codes that carry no text of their own mean (see IoCodeFromErrno).
const char* meaningOf(int code)
{
    switch (code) {
    case 1: return "the operation does not apply to this kind of file";
    case 6: return "the file handle is not valid";
    case 8: return "there is not enough memory";
    case 17: return "the file cannot be moved to another device";
    case 21: return "the device is not ready";
    case 31: return "the system reported a general failure";
    case 32: return "the file is in use by another program";
    case 36: return "too many files are locked";
    case 50: return "the file system does not support this operation";
    case 55: return "the device does not exist";
    case 59: return "an unexpected network error occurred";
    case 80: return "the file exists already";
    case 87: return "a parameter is not valid";
    case 109: return "the pipe has been closed";
    case 132: return "the file cannot be positioned (it is a device)";
    case 145: return "the folder is not empty";
    case 170: return "the file or device is busy";
    case 206: return "the file name or path is too long";
    case 223: return "the file is too large for this file system";
    case 534: return "a size or position is too large";
    case 1113: return "the name holds a character this file system cannot store";
    case 1117: return "the device reported an input/output error";
    case 1131: return "the lock would wait forever (a deadlock)";
    case 1142: return "the file has too many links";
    case 1223: return "the operation was interrupted";
    case 1392: return "the file or the file system is damaged";
    case 1460: return "the operation timed out";
    case 1921: return "the path has too many symbolic links";
    case 10050: return "the network is down";
    case 10051: return "the network cannot be reached";
    case 10052: return "the network dropped the connection";
    case 10053: return "the connection was aborted";
    case 10054: return "the connection was reset by the other side";
    case 10055: return "no buffer space is available";
    case 10057: return "the connection is not established";
    case 10058: return "the connection has been shut down";
    case 10061: return "the connection was refused";
    case 10064: return "the host is down";
    case 10065: return "the host cannot be reached";
    default: return nullptr;
    }
}

} // namespace

std::string Explained(const std::string& message)
{
    std::string text = FullStopRule(message);
    // "I/O error N." at the end of the text: the window's words, then what N means.
    static constexpr std::string_view kIoError = "I/O error ";
    const size_t at = text.rfind(kIoError);
    if (at == std::string::npos || text.size() < at + kIoError.size() + 2 || text.back() != '.')
        return text;
    const std::string_view digits = std::string_view(text).substr(at + kIoError.size(),
                                                                  text.size() - 1 - at - kIoError.size());
    if (digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string_view::npos)
        return text;
    int code = 0;
    std::from_chars(digits.data(), digits.data() + digits.size(), code);
    const char* meaning = meaningOf(code);
    if (!meaning)
        return text;
    text.pop_back();
    return text + ": " + meaning + ".";
}

std::string FailureLine(const std::string& message)
{
    std::string line = "kelvaro-cli: " + Explained(message) + "\n";
    if (!IsTerminal(stderr))
        return line; // a log keeps the window's text byte for byte
    // On a terminal the window's line breaks ("\r\n", "\n\r") are line breaks.
    std::string shown;
    for (size_t i = 0; i < line.size(); ++i) {
        const bool pair = i + 1 < line.size() && ((line[i] == '\r' && line[i + 1] == '\n') ||
                                                  (line[i] == '\n' && line[i + 1] == '\r'));
        shown.push_back(pair ? '\n' : line[i]);
        i += pair;
    }
    return shown;
}

std::string FailureLine(const std::string& path, const std::string& message)
{
    return FailureLine(EscapeControls(path) + ": " + message);
}

std::string EscapeControls(std::string_view utf8)
{
    std::string out;
    out.reserve(utf8.size());
    appendEscaped(out, utf8, "\\x", false);
    return out;
}

} // namespace kd::cli
