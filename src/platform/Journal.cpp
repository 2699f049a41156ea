/*
 * Builds the journal's path, the archive path with "-journal" appended, and the two texts an
 * opener shows: one when an interrupted change was undone, one when it still waits for a user who
 * may write.
 */
#include "platform/Journal.h"

namespace kd {

std::string JournalPath(const std::string& archivePath)
{
    return archivePath + "-journal";
}

std::string UndoneMessage(const std::string& shownArchive, const std::string& shownEntry)
{
    return "An interrupted change to " + shownEntry + " in " + shownArchive +
           " was undone: the entry is as it was before that change.";
}

std::string WaitingMessage(const std::string& shownArchive, const std::string& shownEntry)
{
    return "An interrupted change to " + shownEntry + " in " + shownArchive +
           " waits to be undone. Open the archive once as a user who may write it.";
}

} // namespace kd
