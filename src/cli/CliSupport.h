#pragma once
// What the commands of kelvaro-cli share: writing to the standard streams,
// telling a failure with the file it concerns, names shown escaped, the
// progress line and the block writer the reports are formatted into.
#include <charconv>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "archive/MasArchive.h"
#include "cli/CliCommands.h"
#include "cli/CliSystem.h"
#include "platform/Exceptions.h"
#include "platform/Files.h"
#include "platform/Text.h"

namespace kd::cli {

constexpr const char* kNotAnImage = "This entry is not an image.";
constexpr const char* kDirectoryExists = "Directory already exists. Use --force to write into it.";

// A write that did not arrive. A reader that went away ends the run quietly
// wherever it happens; on standard error anything else only costs the run
// its success (see main), on standard output it ends the run.
void writeFailed(FILE* stream);

void writeOut(FILE* stream, const char* data, size_t n);

void writeOut(FILE* stream, const std::string& text);

// Runs a step that concerns `path` alone: an input/output error it raises
// is told with the path.
template <class Step>
auto about(const std::string& path, Step&& step) -> decltype(step())
{
    try {
        return step();
    } catch (const EInOutError& e) {
        throw FileFailure(path, e.what());
    }
}

// Runs a step that reads `from` and writes `to`, each opened before (so an
// opening failure was told with its own name). A full disk and a target that
// another writer holds concern `to`; anything else the reading of `from`.
template <class Step>
auto copying(const std::string& from, const std::string& to, Step&& step) -> decltype(step())
{
    try {
        return step();
    } catch (const EInOutError& e) {
        const bool target = e.ErrorCode() == 101 || e.ErrorCode() == kSharingViolation;
        throw FileFailure(target ? to : from, e.what());
    }
}

// Opens a file the way the command's core is about to, and closes it again,
// so a file that is missing, locked or read-only is named before the work.
void probe(const std::string& path, bool forWriting, ShareMode share);

// Appends UTF-8 text with its control characters (C0, DEL, and the C1 range
// that five Windows-1252 bytes decode to) as `prefix` and two hex digits;
// `quotes` escapes '"' and '\\' as well, as a JSON string needs.
void appendEscaped(std::string& out, std::string_view utf8, const char* prefix, bool quotes);

std::string shownName(std::string_view name);

std::string shownName(const TMasEntry& e);

// A JSON string of UTF-8 text: a parser reads the exact name, while a
// terminal still never receives its control characters raw.
void appendJsonString(std::string& out, std::string_view utf8);

// Output is gathered in large blocks, so a long report costs few writes.
void flushIfLarge(std::string& out);

// Progress on standard error: one line rewritten in place on a terminal.
// Elsewhere only when asked, then one line per entry (a log keeps every
// step); a pipe would otherwise get a line for each of 100,000 entries.
class ProgressLine {
public:
    explicit ProgressLine(Report report)
        : updating_(IsTerminal(stderr)),
          shown_(report == Report::Progress || (report == Report::Auto && updating_))
    {
    }
    ~ProgressLine() { End(); }
    ProgressLine(const ProgressLine&) = delete;
    ProgressLine& operator=(const ProgressLine&) = delete;

    bool Shown() const { return shown_; }

    void Show(const std::string& text)
    {
        if (!shown_)
            return;
        writeOut(stderr, updating_ ? "\r" + text + "\x1b[K" : text + "\n");
        open_ = updating_;
    }

    // Ends a line left open, so whatever follows starts on a line of its own.
    void End()
    {
        if (open_)
            std::fputc('\n', stderr);
        open_ = false;
    }

private:
    bool updating_;
    bool shown_;
    bool open_ = false;
};

// Output formatted straight into one large block, written when full: a
// report of a million lines costs a few writes and no strings of its own.
class BlockWriter {
public:
    // Not zero-filled: a short report touches only the pages it writes,
    // which keeps a small command's start-up that of a plain program.
    BlockWriter() : block_(std::make_unique_for_overwrite<char[]>(kSize)) {}

    // Makes room for one line of at most kRoom bytes.
    void StartLine()
    {
        if (static_cast<size_t>(p_ - block_.get()) >= kBlock)
            Flush();
    }

    // Text of any length.
    void Put(std::string_view text)
    {
        if (static_cast<size_t>(p_ - block_.get()) + text.size() > kSize)
            Flush();
        if (text.size() > kSize) {
            writeOut(stdout, text.data(), text.size());
            return;
        }
        put(text);
    }

    void Flush()
    {
        const size_t n = static_cast<size_t>(p_ - block_.get());
        p_ = block_.get();
        writeOut(stdout, block_.get(), n);
    }

protected:
    static constexpr size_t kBlock = 1u << 20;
    // Room for the longest line after kBlock: a few numbers, the fixed text,
    // and two names escaped in full (236 bytes, each at most 6 as "\u00XX").
    static constexpr size_t kRoom = 8192;
    static constexpr size_t kSize = kBlock + kRoom;

    void put(std::string_view text)
    {
        std::memcpy(p_, text.data(), text.size());
        p_ += text.size();
    }
    void put(char c) { *p_++ = c; }
    void number(uint64_t value) { p_ = std::to_chars(p_, p_ + 20, value).ptr; }

    // A name as the listing shows it. Printable ASCII, the usual name, reads
    // the same decoded and escaped.
    void shown(std::string_view name)
    {
        if (isPrintableAscii(name, false))
            put(name);
        else
            put(shownName(name));
    }

    // A name as a JSON string of its exact text. The usual name is written
    // as it stands, but for the quote and the backslash.
    void jsonName(std::string_view name)
    {
        if (isPrintableAscii(name, true)) {
            put('"');
            put(name);
            put('"');
        } else {
            std::string quoted;
            appendJsonString(quoted, Cp1252ToUtf8(name));
            put(quoted);
        }
    }

    // Where the next byte goes, and what was put since: a text formatted in
    // place, taken back to be written another way.
    size_t mark() const { return static_cast<size_t>(p_ - block_.get()); }
    std::string takeSince(size_t from)
    {
        std::string text(block_.get() + from, p_);
        p_ = block_.get() + from;
        return text;
    }

    static bool isPrintableAscii(std::string_view name, bool json)
    {
        bool plain = true;
        for (char c : name)
            plain = plain && c >= 0x20 && c <= 0x7E && !(json && (c == '"' || c == '\\'));
        return plain;
    }

private:
    std::unique_ptr<char[]> block_;
    char* p_ = block_.get();
};

} // namespace kd::cli
