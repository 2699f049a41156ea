#pragma once
// The rollback journal of an entry written in place. Before the bytes of an
// archive change, their old content goes to ARCHIVE-journal beside it,
// flushed to disk with its folder; then the new bytes are written and
// flushed; removing the journal commits the change. The writer holds the
// archive exclusively from before the journal exists until after it is gone,
// so a journal found by someone who can take the archive exclusively belongs
// to a writer that was stopped: playing it back makes the archive wholly old
// again, whatever instant the writer was stopped at, power cuts included.
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "platform/Files.h"

namespace kd {

std::string JournalPath(const std::string& archivePath);

// Whether a journal lies beside the archive, for programs that only glance
// at an archive and skip one that may be half-written.
bool HasJournal(const std::string& archivePath);

struct Recovery {
    enum class State {
        Clean,   // nothing waited to be undone
        Undone,  // an interrupted change was played back
        Waiting, // one waits, and this user may not write the archive
    };
    State What = State::Clean;
    std::string EntryName; // as the archive holds it (Windows-1252)
};

// What every opener of an archive does first. A journal that is incomplete,
// or that belongs to another file than the one now at that name, is left
// alone: the archive was not yet touched, or is another file now. A journal
// whose writer still holds the archive is a live one, also left alone (the
// opener's own open then meets the writer's hold). Throws EInOutError when
// playing back fails; the journal then stays for the next opener.
Recovery RecoverInterruptedChange(const std::string& archivePath);

// The texts an opener tells, the entry's name decoded for showing.
std::string UndoneMessage(const std::string& shownArchive, const std::string& shownEntry);
std::string WaitingMessage(const std::string& shownArchive, const std::string& shownEntry);

// Writes the blocks at `position` of `archive` (opened for reading and
// writing) under a journal: all or nothing, also when the process is
// stopped at any instant. Takes the archive exclusively for the write
// ("I/O error 32" when another opener holds it). A caught stop before the
// commit undoes the write and throws EStopped. Throws EInOutError, or
// kd::Exception when no journal can be made beside the archive; the entry
// is then unchanged.
void WriteJournaled(TFile& archive, const std::string& archivePath, std::string_view entryName, uint64_t position,
                    std::initializer_list<TFile::Block> blocks);

} // namespace kd
