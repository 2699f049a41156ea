#pragma once
// What the program was asked to do on its command line: kelvaro [ARCHIVE],
// kelvaro --help, kelvaro --version.
#include <QString>
#include <QStringList>

struct StartOptions {
    enum class Action { Run, Help, Version, UsageError };
    Action action = Action::Run;
    QString archive; // empty: start without one
    QString error;   // for UsageError
};

// `arguments` starts with the program's name. Help and version win over
// anything else on the line, so they work whatever follows.
StartOptions ParseStartOptions(const QStringList& arguments);

// The arguments without the options Qt takes for itself when the
// application object is made (-platform NAME, -style NAME, -reverse, ...), so
// the command line can be judged before anything needs a display.
QStringList WithoutQtOptions(const QStringList& arguments);

// The text of --help (with the program's name once a QCoreApplication exists).
QString StartHelpText();
// The text of --version.
QString StartVersionText();
// The text of a usage error, for standard error.
QString StartUsageErrorText(const QString& error);
