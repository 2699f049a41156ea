#include <QApplication>
#include <QIcon>

#include <cstdio>

#include "app/About.h"
#include "app/EntryFiles.h"
#include "app/LogoMain.h"
#include "app/StartOptions.h"
#include "app/TerminationSignals.h"
#include "app/QtText.h"

namespace {

// The words of the command line, each kept byte for byte (see DecodeHostPath).
QStringList wordsOf(int argc, char* argv[])
{
    QStringList words;
    for (int i = 0; i < argc; ++i)
        words << kd::DecodeHostPath(argv[i]);
    return words;
}

int print(FILE* stream, const QString& text, int status)
{
    QByteArray bytes = text.toLocal8Bit();
    std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stream);
    return std::fflush(stream) == 0 ? status : 1;
}

} // namespace

int main(int argc, char* argv[])
{
    // The command line is judged before any window exists, so help, version
    // and wrong usage need no display; Qt's own options are left for Qt.
    StartOptions early = ParseStartOptions(WithoutQtOptions(wordsOf(argc, argv)));
    if (early.action == StartOptions::Action::Help) {
        QCoreApplication named(argc, argv); // the usage line names the program as it was started
        return print(stdout, StartHelpText(), 0);
    }
    if (early.action == StartOptions::Action::Version)
        return print(stdout, StartVersionText(), 0);
    if (early.action == StartOptions::Action::UsageError)
        return print(stderr, StartUsageErrorText(early.error), 2);

    QApplication app(argc, argv);
    QApplication::setApplicationName(QString::fromLatin1(ApplicationTitle));
    QApplication::setApplicationVersion(QStringLiteral("0.51"));
    QApplication::setWindowIcon(QIcon(QStringLiteral(":/kelvaro.png")));
    // Ties the window to the installed desktop entry (its icon and name in task bars).
    QGuiApplication::setDesktopFileName(QStringLiteral("kelvaro"));

    // Qt has taken its own options (-platform, -style, ...) off argv by now;
    // QApplication::arguments() would lose a name that is not UTF-8.
    StartOptions options = ParseStartOptions(wordsOf(argc, argv));
    if (options.action == StartOptions::Action::UsageError)
        return print(stderr, StartUsageErrorText(options.error), 2);

    // Private folders that earlier runs could not remove (a crash, a power cut).
    TEntryFiles::RemoveLeftovers(TEntryFiles::TempFolder());

    TLogoAppForm form;
    LogoAppForm = &form;
    // A logout, `kill` or Ctrl+C ends the program as closing the window does.
    TerminationSignals endSignals;
    QObject::connect(&endSignals, &TerminationSignals::Received, &form, &TLogoAppForm::EndWithoutAsking);
    form.show();

    TAboutBox about(&form);
    form.AboutBox = &about;

    if (!options.archive.isEmpty())
        form.OpenArchiveSoon(options.archive);

    int rc = app.exec();
    LogoAppForm = nullptr;
    return rc;
}
