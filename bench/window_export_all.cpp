// The window's Export All against the core's ExportAllEntries on the same
// archive, in the same run: the difference is what the window adds per entry
// (the progress in the status line).
//
//   bench_window_export_all [ENTRIES [AVERAGE_BYTES [ROUNDS]]]
//
// Defaults: 120000 entries of about 256 bytes, 3 rounds. The archive and the
// exported files live in /dev/shm where it exists, so that the disk does not
// hide the difference. Runs offscreen unless QT_QPA_PLATFORM says otherwise.
#include <QApplication>

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "BenchArchive.h"
#include "app/LogoMain.h"
#include "archive/MasArchive.h"
#include "platform/Exceptions.h"
#include "platform/Files.h"
#include "transfer/ExportAll.h"

namespace fs = std::filesystem;

namespace {

// Answers Open with the archive and the folder picker with the next folder;
// any other dialog means the run went wrong.
class ScriptedChoices : public UserDialogs {
public:
    QString archive;
    QString folder;
    bool ExecuteFileDialog(TFileDialog& d) override
    {
        d.FileName = archive;
        return true;
    }
    bool ExecuteBrowseDirectory(TBrowseDirectoryDlg& d) override
    {
        d.Selection = folder;
        return true;
    }
    void ShowMessage(const QString& text) override { unexpected(text); }
    int MessageDlg(const QString& text, TMsgDlgType, int) override
    {
        unexpected(text);
        return mrNo;
    }
    void ShowErrorReport(const QString& text) override { unexpected(text); }
    int ShowModal(QDialog&) override { return mrOk; }
    QAction* PopupMenu(QMenu&, const QPoint&) override { return nullptr; }
    Qt::DropAction ExecuteDrag(QDrag*) override { return Qt::IgnoreAction; }
    int MessageDlgWithDetails(const QString& text, const QString&, TMsgDlgType, int) override
    {
        unexpected(text);
        return mrNo;
    }

private:
    static void unexpected(const QString& text)
    {
        std::fprintf(stderr, "unexpected message: %s\n", text.toLocal8Bit().constData());
        std::exit(1);
    }
};

double seconds(std::chrono::steady_clock::duration d)
{
    return std::chrono::duration<double>(d).count();
}

template <class F>
double timed(F&& f)
{
    auto start = std::chrono::steady_clock::now();
    f();
    return seconds(std::chrono::steady_clock::now() - start);
}

} // namespace

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const uint32_t count = argc > 1 ? static_cast<uint32_t>(std::strtoul(argv[1], nullptr, 10)) : 120000;
    const uint64_t average = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 256;
    const int rounds = argc > 3 ? std::max(1, std::atoi(argv[3])) : 3;

    std::string base = fs::is_directory("/dev/shm") ? "/dev/shm" : fs::temp_directory_path().string();
    std::string scratch = base + "/kelvaro-bench-XXXXXX";
    if (!::mkdtemp(scratch.data())) {
        std::perror(scratch.c_str());
        return 1;
    }
    struct Cleanup {
        std::string path;
        ~Cleanup() { fs::remove_all(path); }
    } cleanup{scratch};

    const std::string archive = scratch + "/CARS.MAS";
    if (int rc = MakeBenchArchive(archive, average * count, count, 0))
        return rc;

    ScriptedChoices choices;
    choices.archive = QString::fromStdString(archive);
    TLogoAppForm form;
    form.setDialogs(&choices);
    form.show();
    QCoreApplication::processEvents();
    form.FileOpen1Execute();
    QCoreApplication::processEvents();
    const kd::MasDirectory dir = kd::ReadMasDirectory(archive);

    std::printf("Export All of %u entries of about %llu bytes (%s), %d rounds\n", count,
                static_cast<unsigned long long>(average), base.c_str(), rounds);
    std::vector<double> core;
    std::vector<double> window;
    for (int r = 0; r < rounds; ++r) {
        // The core alone, as kelvaro-cli export-all runs it.
        const std::string coreOut = scratch + "/core/CARS";
        fs::create_directories(coreOut);
        kd::ExportAllResult result;
        core.push_back(timed([&] {
            result = kd::ExportAllEntries(archive, dir.DirectorySize, dir.Entries, coreOut, {});
        }));
        fs::remove_all(scratch + "/core");

        // The window: the click's handler, the folder chosen in the picker.
        const std::string windowOut = scratch + "/window";
        fs::create_directories(windowOut);
        choices.folder = QString::fromStdString(windowOut);
        window.push_back(timed([&] { form.BExportAllClick(); }));
        const QString done = QStringLiteral("Done : %1 files exported to %2/CARS").arg(count).arg(choices.folder);
        if (result.Written != count || form.status() != done) {
            std::fprintf(stderr, "the export did not complete: %u written; status %s\n", result.Written,
                         form.status().toLocal8Bit().constData());
            return 1;
        }
        if (::chdir(scratch.c_str()) != 0) {
            std::perror(scratch.c_str());
            return 1;
        }
        fs::remove_all(windowOut);
        std::printf("round %d: core %.3f s, window %.3f s\n", r + 1, core.back(), window.back());
        std::fflush(stdout);
    }
    std::sort(core.begin(), core.end());
    std::sort(window.begin(), window.end());
    const double coreMedian = core[core.size() / 2];
    const double windowMedian = window[window.size() / 2];
    std::printf("median: core %.3f s, window %.3f s; window / core = %.2f\n", coreMedian, windowMedian,
                windowMedian / coreMedian);
    return 0;
}
