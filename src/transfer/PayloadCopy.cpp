#include "transfer/PayloadCopy.h"

#include "platform/Journal.h"
#include "platform/Memory.h"

namespace kd {

namespace {

void copyOut(TFile& archive, TBuffer& buffer, uint64_t position, const std::string& target,
             const SafeTarget::Options& options)
{
    archive.Seek(position);
    // A short archive fails here, before the target is created or cut.
    archive.BlockRead(buffer.data(), buffer.size());
    SafeTarget out = SafeTarget::Create(target, options);
    out.Reserve(buffer.size());
    out.Write(buffer.data(), buffer.size());
    out.Commit();
}

} // namespace

void ExtractPayload(const std::string& archivePath, uint64_t position, uint64_t count, const std::string& target,
                    const SafeTarget::Options& options)
{
    // The buffer comes first, so an allocation failure leaves every file alone.
    TBuffer buffer = TBuffer::AllocateForRead(count);

    TFile archive;
    archive.ResetReadOnly(archivePath, ShareMode::Exclusive);
    // The archive is held without sharing, so creating over it fails anyway;
    // naming it as protected also covers links and hard links to it.
    SafeTarget::Options guarded = options;
    if (guarded.protect.empty())
        guarded.protect = archivePath;
    copyOut(archive, buffer, position, target, guarded);
    archive.Close();
}

SafeTarget PreparePayloadTarget(TFile& archive, uint64_t position, uint64_t count, const std::string& target,
                                const SafeTarget::Options& options)
{
    // As much memory as a copy through a buffer would take must be there,
    // although the kernel copies the bytes without one: an entry fails for
    // want of memory alike either way.
    CheckAllocation(count);
    // A short archive fails here, before the target is created or cut.
    const uint64_t size = archive.FileSize();
    if (position > size || count > size - position)
        throw EInOutError(100);
    SafeTarget out = SafeTarget::Create(target, options);
    out.Reserve(count);
    return out;
}

void ExtractPayload(TFile& archive, uint64_t position, uint64_t count, const std::string& target,
                    const SafeTarget::Options& options)
{
    SafeTarget out = PreparePayloadTarget(archive, position, count, target, options);
    out.CopyFrom(archive.Handle(), position, count);
    out.Commit();
}

ImportResult ImportPayload(const std::string& archivePath, uint64_t position, uint64_t count, bool sizeOk,
                           const std::string& rawFile, std::string_view entryName)
{
    TFile archive;
    archive.Reset(archivePath, ShareMode::DenyNone);
    TFile raw;
    raw.Reset(rawFile, ShareMode::DenyNone);

    if (!sizeOk || raw.FileSize() != count) {
        archive.Close();
        raw.Close();
        return ImportResult::WrongSize;
    }

    TBuffer buffer = TBuffer::AllocateForRead(count);
    raw.Seek(0);
    // Read all of it before the archive is touched: a raw file that shrank
    // meanwhile changes nothing.
    raw.BlockRead(buffer.data(), count);
    WriteJournaled(archive, archivePath, entryName, position, {{buffer.data(), count}});

    archive.Close();
    raw.Close();
    return ImportResult::Done;
}

} // namespace kd
