/*
 * Stands in for the application's dialogs in window tests. Each file dialog, folder picker, box,
 * modal dialog, popup menu or drag is recorded as a Shown entry, along with whether the main
 * window was enabled at the time, and is answered from a queue of its own kind that the test fills
 * beforehand. An empty queue fails the test, and the dialog is then answered as cancelled or "No".
 * ensureApplication makes one QApplication with its settings kept in a temporary folder.
 * FormHarness then forgets any stored window placement, builds the main window with these dialogs,
 * and drives it with the mouse as a user would.
 */
#include "support/ScriptedDialogs.h"

#include <QAction>
#include <QApplication>
#include <QDrag>
#include <QListView>
#include <QMenu>
#include <QMimeData>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>

#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "app/QtText.h"

#include <cstdlib>

// Declared outside kdtest, beside QString's own namespace, so gtest finds it by argument lookup
// and prints texts in failure messages.
void PrintTo(const QString& text, std::ostream* os)
{
    *os << '"' << text.toStdString() << '"';
}

namespace kdtest {

namespace {

// The next scripted answer into `answer`; false, after a test failure naming
// `what`, when the script has none left.
template <typename T>
bool takeNext(std::deque<T>& script, const std::string& what, T& answer)
{
    // The caller still gets false, so a missing answer behaves like a cancel rather than stopping
    // the code under test.
    if (script.empty()) {
        ADD_FAILURE() << "unexpected " << what;
        return false;
    }
    answer = std::move(script.front());
    script.pop_front();
    return true;
}

} // namespace

void ScriptedDialogs::record(Shown s)
{
    // Read while the dialog is up, so tests can check that the window was disabled behind it.
    if (LogoAppForm)
        s.windowEnabled = LogoAppForm->isEnabled();
    shown.push_back(s);
    if (onShow)
        onShow(shown.back());
}

bool ScriptedDialogs::ExecuteFileDialog(TFileDialog& d)
{
    Shown s(Shown::Kind::FileDialog);
    s.initialDir = d.InitialDir;
    s.fileName = d.FileName;
    s.filterIndex = d.FilterIndex;
    s.filter = d.Filter;
    s.defaultExt = d.DefaultExt;
    s.overwritePrompt = d.OverwritePrompt;
    record(s);
    std::optional<QString> answer;
    // Both a queued nullopt and an empty queue cancel, leaving d.FileName untouched.
    if (!takeNext(files, "file dialog", answer) || !answer)
        return false;
    d.FileName = *answer;
    return true;
}

bool ScriptedDialogs::ExecuteBrowseDirectory(TBrowseDirectoryDlg& d)
{
    Shown s(Shown::Kind::Folder);
    s.selection = d.Selection;
    s.text = d.Title;
    record(s);
    std::optional<QString> answer;
    if (!takeNext(folders, "folder picker", answer) || !answer)
        return false;
    d.Selection = *answer;
    return true;
}

void ScriptedDialogs::ShowMessage(const QString& text)
{
    record(Shown(Shown::Kind::Message, text));
}

int ScriptedDialogs::MessageDlg(const QString& text, TMsgDlgType type, int buttons)
{
    Shown s(Shown::Kind::Dlg, text);
    s.type = type;
    s.buttons = buttons;
    record(s);
    // Boxes with only OK consume no scripted answer. Any other set of buttons takes the next one,
    // or mrNo when none is left.
    if (buttons == mbOK)
        return mrOk;
    int answer = mrNo;
    takeNext(answers, "question: " + text.toStdString(), answer);
    return answer;
}

int ScriptedDialogs::MessageDlgWithDetails(const QString& text, const QString& details, TMsgDlgType type,
                                           int buttons)
{
    Shown s(Shown::Kind::Dlg, text);
    s.details = details;
    s.type = type;
    s.buttons = buttons;
    record(s);
    if (buttons == mbOK)
        return mrOk;
    int answer = mrNo;
    takeNext(answers, "question: " + text.toStdString(), answer);
    return answer;
}

void ScriptedDialogs::ShowErrorReport(const QString& text)
{
    record(Shown(Shown::Kind::ErrorReport, text));
}

int ScriptedDialogs::ShowModal(QDialog& dialog)
{
    // The dialog is never executed. It is recorded by its title and reported as accepted.
    record(Shown(Shown::Kind::Modal, dialog.windowTitle()));
    return mrOk;
}

QAction* ScriptedDialogs::PopupMenu(QMenu& menu, const QPoint&)
{
    Shown s(Shown::Kind::Menu);
    for (QAction* a : menu.actions())
        if (!a->isSeparator())
            s.items.push_back(a->isEnabled() ? a->text() : a->text() + QStringLiteral(" (disabled)"));
    record(s);
    std::optional<QString> choice;
    if (!takeNext(menuChoices, "popup menu", choice) || !choice)
        return nullptr;
    // The first action whose text matches exactly is chosen. QAction::trigger emits its signal at
    // once, as a real menu choice would.
    for (QAction* a : menu.actions()) {
        if (a->text() == *choice) {
            if (!a->isEnabled())
                return nullptr; // a disabled item cannot be chosen
            a->trigger();
            return a;
        }
    }
    // The scripted choice is consumed even though no item matched.
    ADD_FAILURE() << "no menu item " << choice->toStdString();
    return nullptr;
}

Qt::DropAction ScriptedDialogs::ExecuteDrag(QDrag* drag)
{
    Shown s(Shown::Kind::Drag);
    if (drag->mimeData())
        s.urls = drag->mimeData()->urls();
    record(s);
    // No drag loop runs, so the drag object is released here and the drop is always reported as a
    // copy.
    drag->deleteLater();
    return Qt::CopyAction;
}

std::vector<QString> ScriptedDialogs::texts(Shown::Kind kind) const
{
    std::vector<QString> r;
    for (const auto& s : shown)
        if (s.kind == kind)
            r.push_back(s.text);
    return r;
}

std::vector<QString> ScriptedDialogs::boxes() const
{
    std::vector<QString> r;
    // Leaves out file dialogs, folder pickers, modal dialogs, menus and drags.
    for (const auto& s : shown)
        if (s.kind == Shown::Kind::Message || s.kind == Shown::Kind::Dlg || s.kind == Shown::Kind::ErrorReport)
            r.push_back(s.text);
    return r;
}

void ensureApplication()
{
    if (QApplication::instance())
        return;
    // A platform the tester set in the environment is kept.
    if (!std::getenv("QT_QPA_PLATFORM"))
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
    // Static, because QApplication keeps references to argc and argv for its whole life.
    static int argc = 1;
    static char arg0[] = "kelvaro-tests";
    static char* argv[] = {arg0, nullptr};
    auto* app = new QApplication(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Kelvaro Drennath"));
    (void)app;
    // The window's remembered size and place go to a folder of the test run,
    // never into the user's own configuration.
    static QTemporaryDir settings;
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, settings.path());
}

void forgetWindowPlacement()
{
    ensureApplication();
    WindowSettings()->clear();
}

FormHarness::FormHarness()
{
    // Every window starts as at the first start unless a test says otherwise.
    forgetWindowPlacement();
    // The global pointer lets record read the enabled state of this window.
    form = std::make_unique<TLogoAppForm>();
    form->setDialogs(&dialogs);
    LogoAppForm = form.get();
    form->show();
}

FormHarness::~FormHarness()
{
    // Runs before the members are destroyed, so anything recorded while the window is torn down
    // reads no window state.
    LogoAppForm = nullptr;
}

void FormHarness::open(const std::string& path)
{
    // As a dialog returns it, whatever bytes the name is.
    dialogs.files.push_back(kd::DecodeHostPath(path));
    // The path is queued first because the file dialog is answered during trigger itself.
    form->FileOpenItem->trigger();
}

void FormHarness::select(int row)
{
    // A user scrolls the line into view and clicks it.
    QModelIndex index = form->LBContents->model()->index(row, 0);
    // Without scrolling, visualRect of a row below the visible part would lie outside the viewport
    // and the click would miss.
    form->LBContents->scrollTo(index);
    QTest::mouseClick(form->LBContents->viewport(), Qt::LeftButton, Qt::NoModifier,
                      form->LBContents->visualRect(index).center());
}

} // namespace kdtest
