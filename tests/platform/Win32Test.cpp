// What only the Win32 file layer has: UTF-16 names, Windows's error codes,
// its share modes as the handle routines ask for them, letter case, and
// console control events as stops.
#include <gtest/gtest.h>

#include <windows.h>

#include <csignal>
#include <filesystem>
#include <random>
#include <string>

#include "platform/Exceptions.h"
#include "platform/Files.h"
#include "platform/Stop.h"
#include "platform/WideNames.h"
#include "support/ArchiveBuilder.h"

namespace {

using kdtest::TempDir;
using kdtest::writeFile;

TEST(Win32Names, Utf8AndUtf16GoThereAndBack)
{
    struct Case {
        std::string utf8;
        std::wstring wide;
    } cases[] = {
        {"plain.raw", L"plain.raw"},
        {"caf\xC3\xA9", L"caf\u00e9"},
        {"\xE5\x90\x8D", L"\u540d"},
        {"\xF0\x9F\x8E\xAE", L"\U0001F3AE"},
        // A lone surrogate, which Windows names may hold, keeps a form of its own.
        {"\xED\xA0\x80", std::wstring(1, wchar_t(0xD800))},
    };
    for (const Case& c : cases) {
        std::wstring wide;
        ASSERT_TRUE(kd::WidenPath(c.utf8, wide)) << c.utf8;
        EXPECT_EQ(wide, c.wide) << c.utf8;
        EXPECT_EQ(kd::NarrowPath(wide), c.utf8);
    }
    // Not UTF-8: a lone continuation byte, a cut sequence, an overlong form,
    // beyond Unicode, and a zero inside the name.
    for (std::string bad : {std::string("\x80"), std::string("a\xC3"), std::string("\xC0\xAF"),
                            std::string("\xF4\x90\x80\x80"), std::string("a\0b", 3)}) {
        std::wstring wide = L"unchanged";
        EXPECT_FALSE(kd::WidenPath(bad, wide));
        EXPECT_EQ(wide, L"unchanged");
    }
    // Any 16-bit name comes back unchanged through UTF-8.
    std::mt19937 random(7);
    for (int round = 0; round < 2000; ++round) {
        std::wstring wide(random() % 12 + 1, L'\0');
        for (wchar_t& w : wide)
            w = wchar_t(random() % 0xFFFF + 1);
        std::wstring back;
        ASSERT_TRUE(kd::WidenPath(kd::NarrowPath(wide), back));
        // A high surrogate followed by a low one is one character either way.
        EXPECT_EQ(back, wide);
    }
}

TEST(Win32Names, AbsolutePathsBeyondTheOldLimitTakeTheLongForm)
{
    const std::string d(60, 'd');
    const std::wstring w(60, L'd');
    struct Case {
        std::string utf8;
        std::wstring wide;
    } cases[] = {
        // Short paths, and long relative ones, stay as they are.
        {"C:/games/CARS.MAS", L"C:/games/CARS.MAS"},
        {d + "/" + d + "/" + d + "/" + d + "/" + d, w + L"/" + w + L"/" + w + L"/" + w + L"/" + w},
        // Long absolute ones: one delimiter, "." and ".." resolved, never above the drive or the share.
        {"C:/" + d + "/" + d + "/./" + d + "//x/../" + d + "\\CARS.MAS",
         L"\\\\?\\C:\\" + w + L"\\" + w + L"\\" + w + L"\\" + w + L"\\CARS.MAS"},
        {"c:/../../" + d + "/" + d + "/" + d + "/" + d + "/a", L"\\\\?\\c:\\" + w + L"\\" + w + L"\\" + w + L"\\" + w + L"\\a"},
        {"//server/share/" + d + "/../../../" + d + "/" + d + "/" + d + "/" + d + "/a",
         L"\\\\?\\UNC\\server\\share\\" + w + L"\\" + w + L"\\" + w + L"\\" + w + L"\\a"},
        // Already in the long form: as it is.
        {"\\\\?\\C:\\" + d + "\\" + d + "\\" + d + "\\" + d + "\\a",
         L"\\\\?\\C:\\" + w + L"\\" + w + L"\\" + w + L"\\" + w + L"\\a"},
    };
    for (const Case& c : cases) {
        std::wstring wide;
        ASSERT_TRUE(kd::WidenPath(c.utf8, wide)) << c.utf8;
        EXPECT_EQ(wide, c.wide) << c.utf8;
    }
}

TEST(Win32Errors, WindowsCodesKeepTheirNumbersButTheTablesOwn)
{
    struct Case {
        DWORD error;
        int code;
    } cases[] = {
        {ERROR_FILE_NOT_FOUND, 2},   {ERROR_PATH_NOT_FOUND, 3},  {ERROR_TOO_MANY_OPEN_FILES, 4},
        {ERROR_ACCESS_DENIED, 5},    {ERROR_SHARING_VIOLATION, 32}, {ERROR_LOCK_VIOLATION, 32},
        {ERROR_HANDLE_EOF, 100},     {ERROR_DISK_FULL, 101},     {ERROR_HANDLE_DISK_FULL, 101},
        {ERROR_INVALID_NAME, 123},   {ERROR_FILE_EXISTS, 80},    {ERROR_NOT_READY, 21},
        {ERROR_CRC, 23},             {ERROR_FILENAME_EXCED_RANGE, 206},
        // The system's own 100 and 101 would read as the table's short read and full disk.
        {100, 31},                   {101, 31},
    };
    for (const Case& c : cases)
        EXPECT_EQ(kd::IoCodeFromWinError(c.error), c.code) << c.error;
    EXPECT_EQ(kd::EInOutError(kd::IoCodeFromWinError(ERROR_SHARING_VIOLATION)).what(), std::string("I/O error 32"));
}

TEST(Win32Sharing, HandleRoutinesAskForTheirShareModes)
{
    TempDir dir;
    const std::string path = dir.file("a.mas");
    writeFile(path, "archive");
    // Held without sharing: no other opener, even one that only reads.
    const int held = kd::FileOpen(path, kd::fmOpenReadWrite | kd::fmShareExclusive);
    ASSERT_GE(held, 0);
    std::wstring wide;
    ASSERT_TRUE(kd::WidenPath(path, wide));
    HANDLE other = ::CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                          nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_EQ(other, INVALID_HANDLE_VALUE);
    EXPECT_EQ(::GetLastError(), DWORD(ERROR_SHARING_VIOLATION));
    kd::FileClose(held);

    // Shared: another program may read and write it meanwhile.
    const int shared = kd::FileOpen(path, kd::fmOpenReadWrite | kd::fmShareDenyNone);
    ASSERT_GE(shared, 0);
    other = ::CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                          OPEN_EXISTING, 0, nullptr);
    EXPECT_NE(other, INVALID_HANDLE_VALUE);
    if (other != INVALID_HANDLE_VALUE)
        ::CloseHandle(other);
    kd::FileClose(shared);
}

TEST(Win32Names, NamesThatDifferInLetterCaseAreOneFile)
{
    TempDir dir;
    writeFile(dir.file("Sky.Bmp"), "one file");
    kd::TFile f;
    f.ResetReadOnly(dir.file("SKY.BMP"));
    EXPECT_EQ(f.FileSize(), 8u);
    f.Close();
    // A new file of the other case replaces that one, never a second file beside it.
    kd::SafeTarget t = kd::SafeTarget::Create(dir.file("sky.bmp"));
    t.Write("replaced", 8);
    t.Commit();
    int files = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(kdtest::hostPath(dir.path())))
        ++files;
    EXPECT_EQ(files, 1);
    EXPECT_EQ(kdtest::readFile(dir.file("SKY.BMP")), "replaced");
}

TEST(Win32Stops, ConsoleControlEventsAreNotedAsSignals)
{
    kd::ClearStop();
    kd::CatchStops();
    // The event comes on a thread of the system's own: wait for it a while.
    // Wine refuses to send the event (access denied): Windows itself is needed.
    if (!::GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0))
        GTEST_SKIP() << "no console to send Ctrl-C to (error " << ::GetLastError() << ")";
    for (int i = 0; i < 200 && kd::StopSignal() == 0; ++i)
        ::Sleep(10);
    EXPECT_EQ(kd::StopSignal(), SIGINT);
    EXPECT_THROW(kd::ThrowIfStopped("Stopped"), kd::EStopped);
    kd::ClearStop();
    EXPECT_NO_THROW(kd::ThrowIfStopped("Stopped"));
}

} // namespace
