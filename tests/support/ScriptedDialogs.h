#pragma once
// Window tests answer every dialog from a script and read back what was shown.
#include <QString>
#include <QUrl>

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <vector>

#include <gtest/gtest.h>

#include "app/LogoMain.h"
#include "app/UserDialogs.h"
#include "support/ArchiveBuilder.h"

// Readable failure messages for texts.
void PrintTo(const QString& text, std::ostream* os);

namespace kdtest {

struct Shown {
    enum class Kind { FileDialog, Folder, Message, Dlg, ErrorReport, Modal, Menu, Drag };
    explicit Shown(Kind k, QString t = {}) : kind(k), text(std::move(t)) {}
    Kind kind;
    QString text;            // message text
    QString details;         // behind "Show Details..." (MessageDlgWithDetails)
    TMsgDlgType type = TMsgDlgType::mtInformation;
    int buttons = 0;
    // File dialogs: their state when shown.
    QString initialDir;
    QString fileName;
    int filterIndex = 0;
    QString filter;
    QString defaultExt;
    bool overwritePrompt = false;
    // Folder picker: its selection when shown.
    QString selection;
    bool windowEnabled = true;
    // Popup menu: its items as "text" or "text (disabled)", separators left out.
    std::vector<QString> items;
    // Drag: the URLs it carries.
    QList<QUrl> urls;
};

class ScriptedDialogs : public UserDialogs {
public:
    // Answers for file dialogs, in order: a path to confirm, or nullopt to cancel.
    std::deque<std::optional<QString>> files;
    // Answers for the folder picker.
    std::deque<std::optional<QString>> folders;
    // Answers for MessageDlg boxes with more than an OK button.
    std::deque<int> answers;
    // Answers for popup menus: the text of the item to choose, or nullopt to close it.
    std::deque<std::optional<QString>> menuChoices;
    // Called while a box or dialog is up.
    std::function<void(const Shown&)> onShow;

    std::vector<Shown> shown;

    bool ExecuteFileDialog(TFileDialog& dialog) override;
    bool ExecuteBrowseDirectory(TBrowseDirectoryDlg& dialog) override;
    void ShowMessage(const QString& text) override;
    int MessageDlg(const QString& text, TMsgDlgType type, int buttons) override;
    void ShowErrorReport(const QString& text) override;
    int ShowModal(QDialog& dialog) override;
    QAction* PopupMenu(QMenu& menu, const QPoint& globalPos) override;
    // Records the drag and drops it as a copy.
    Qt::DropAction ExecuteDrag(QDrag* drag) override;
    // Recorded as a Dlg box with its details, answered as MessageDlg is.
    int MessageDlgWithDetails(const QString& text, const QString& details, TMsgDlgType type, int buttons) override;

    // Texts of one kind of box, in order.
    std::vector<QString> texts(Shown::Kind kind) const;
    std::vector<QString> errors() const { return texts(Shown::Kind::ErrorReport); }
    std::vector<QString> messages() const { return texts(Shown::Kind::Message); }
    std::vector<QString> dlgs() const { return texts(Shown::Kind::Dlg); }
    // The boxes shown (not file dialogs), as one list, for "nothing else was shown".
    std::vector<QString> boxes() const;
    void clear() { shown.clear(); }

private:
    void record(Shown s);
};

// Makes the QApplication the window tests need (offscreen when no display is set).
void ensureApplication();
// Forgets the window's size and place kept by an earlier window.
void forgetWindowPlacement();

// A main window with scripted dialogs, shown offscreen.
struct FormHarness {
    FormHarness();
    ~FormHarness();
    std::unique_ptr<TLogoAppForm> form;
    ScriptedDialogs dialogs;

    // Opens an archive through File > Open.
    void open(const std::string& path);
    // Clicks line `row` with the mouse, as a user would.
    void select(int row);
    QString status() const { return form->status(); }
};

// A window test on an archive of its own, opened as a user opens one.
class ArchiveWindowTest : public ::testing::Test {
protected:
    TempDir dir;
    FormHarness h;
    std::string archive;

    TLogoAppForm& f() { return *h.form; }
    ScriptedDialogs& dialogs() { return h.dialogs; }

    // Writes the archive as `name` and opens it, which must raise no error.
    void open(const ArchiveBuilder& builder, const std::string& name = "TEST.MAS")
    {
        archive = builder.writeTo(dir.file(name));
        h.open(archive);
        ASSERT_TRUE(dialogs().errors().empty()) << dialogs().errors().front().toStdString();
    }
};

} // namespace kdtest
