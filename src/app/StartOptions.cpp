#include "app/StartOptions.h"

#include <QCommandLineParser>

namespace {

const char* const kVersion = "Kelvaro Drennath 0.51";

struct Parser {
    QCommandLineParser parser;
    QCommandLineOption help{{QStringLiteral("h"), QStringLiteral("help")}, QStringLiteral("Show this help and exit.")};
    QCommandLineOption version{{QStringLiteral("v"), QStringLiteral("version")},
                               QStringLiteral("Show the version and exit.")};

    Parser()
    {
        parser.setApplicationDescription(
            QStringLiteral("Browse MAS game archives, preview their pictures and swap entries in and out."));
        parser.addOption(help);
        parser.addOption(version);
        parser.addPositionalArgument(QStringLiteral("ARCHIVE"),
                                     QStringLiteral("The archive to open once the window is up."),
                                     QStringLiteral("[ARCHIVE]"));
    }
};

} // namespace

StartOptions ParseStartOptions(const QStringList& arguments)
{
    Parser p;
    bool parsed = p.parser.parse(arguments);
    StartOptions o;
    if (p.parser.isSet(p.help)) {
        o.action = StartOptions::Action::Help;
    } else if (p.parser.isSet(p.version)) {
        o.action = StartOptions::Action::Version;
    } else if (!parsed) {
        o.action = StartOptions::Action::UsageError;
        o.error = p.parser.errorText();
    } else if (p.parser.positionalArguments().size() > 1) {
        o.action = StartOptions::Action::UsageError;
        o.error = QStringLiteral("Only one archive can be opened.");
    } else if (!p.parser.positionalArguments().isEmpty()) {
        o.archive = p.parser.positionalArguments().first();
    }
    return o;
}

QString StartHelpText()
{
    return Parser().parser.helpText();
}

QString StartVersionText()
{
    return QString::fromLatin1(kVersion) + QLatin1Char('\n');
}

QString StartUsageErrorText(const QString& error)
{
    return QStringLiteral("kelvaro: %1\nUsage: kelvaro [ARCHIVE]\nTry 'kelvaro --help' for more information.\n")
        .arg(error);
}
