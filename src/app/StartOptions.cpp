/*
 * Judges the command line before the application object exists. WithoutQtOptions strips the
 * options Qt takes for itself. ParseStartOptions then picks run, help, version or a usage error,
 * and the Start*Text functions give the text shown for the last three. A fresh Parser is built for
 * each parse and for the help text, so the options and description are declared only in its
 * constructor.
 */
#include "app/StartOptions.h"

#include <QCommandLineParser>

namespace {

const char* const kVersion = "Kelvaro Drennath 0.51";

// Keeps the parser and its two options together, so that isSet is asked of the same option objects
// that were added.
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
    // The result is held rather than acted on at once: an unknown option makes parse fail, yet -h
    // or -v on the same line still wins below.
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

QStringList WithoutQtOptions(const QStringList& arguments)
{
    // Qt's own options, taken in either "-name" or "--name" form.
    static const QStringList withValue = {
        QStringLiteral("platform"),   QStringLiteral("platformpluginpath"), QStringLiteral("platformtheme"),
        QStringLiteral("plugin"),     QStringLiteral("qwindowgeometry"),    QStringLiteral("qwindowicon"),
        QStringLiteral("qwindowtitle"), QStringLiteral("session"),          QStringLiteral("display"),
        QStringLiteral("geometry"),   QStringLiteral("name"),               QStringLiteral("title"),
        QStringLiteral("visual"),     QStringLiteral("style"),              QStringLiteral("stylesheet"),
    };
    static const QStringList flags = {
        QStringLiteral("reverse"), QStringLiteral("widgetcount"), QStringLiteral("nograb"),
        QStringLiteral("dograb"),  QStringLiteral("sync"),
    };
    QStringList kept;
    for (qsizetype i = 0; i < arguments.size(); ++i) {
        const QString& arg = arguments[i];
        // Everything from "--" on is kept, the marker included, so the parser still takes what
        // follows as positional.
        if (arg == QLatin1String("--")) {
            kept << arguments.mid(i);
            break;
        }
        // The program's name, plain arguments and a lone "-" pass through untouched.
        if (i == 0 || !arg.startsWith(QLatin1Char('-')) || arg == QLatin1String("-")) {
            kept << arg;
            continue;
        }
        QString name = arg.mid(arg.startsWith(QLatin1String("--")) ? 2 : 1);
        const qsizetype equals = name.indexOf(QLatin1Char('='));
        const bool valueAttached = equals >= 0;
        if (valueAttached)
            name.truncate(equals);
        // qmljsdebugger is dropped in any form. With an attached value, as in "--style=fusion",
        // only this one argument goes.
        if (name == QLatin1String("qmljsdebugger") || (valueAttached && withValue.contains(name)))
            continue;
        if (withValue.contains(name)) {
            // A detached value leaves with its option, as in "-style fusion", which drops both.
            // Given as the last argument, i passes the end and the loop stops.
            ++i; // its value
            continue;
        }
        if (flags.contains(name))
            continue;
        kept << arg;
    }
    return kept;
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
