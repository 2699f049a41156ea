#pragma once
// Every modal interaction of the window goes through UserDialogs: the program
// uses the Qt implementation, tests install a scripted one. The dialog
// members of the form are small state objects whose Execute asks it.
#include <QDialog>
#include <QString>
#include <QStringList>

class QAction;
class QDrag;
class QFontMetrics;
class QPlainTextEdit;
class QLabel;
class QMenu;
class QPoint;
class QPushButton;

enum class TMsgDlgType { mtError, mtInformation, mtConfirmation };

// Button sets and results carry the platform's values.
enum TMsgDlgBtn : int { mbYes = 1, mbNo = 2, mbOK = 4 };
enum TModalResult : int { mrNone = 0, mrOk = 1, mrCancel = 2, mrYes = 6, mrNo = 7 };

class UserDialogs;

// A common file dialog: open, save, or open with a picture preview.
class TFileDialog {
public:
    enum class Kind { Open, Save, OpenPicture };

    TFileDialog(UserDialogs** dialogs, Kind kind, QString filter, QString defaultExt, bool overwritePrompt)
        : Filter(std::move(filter)), DefaultExt(std::move(defaultExt)), OverwritePrompt(overwritePrompt),
          kind_(kind), dialogs_(dialogs) {}

    bool Execute();
    Kind kind() const { return kind_; }
    // The "description|pattern" pairs as Qt name filters.
    QStringList NameFilters() const;

    QString Filter;
    QString DefaultExt;
    bool OverwritePrompt;
    QString InitialDir;
    QString FileName;
    int FilterIndex = 1;

private:
    Kind kind_;
    UserDialogs** dialogs_;
};

// The folder picker.
class TBrowseDirectoryDlg {
public:
    explicit TBrowseDirectoryDlg(UserDialogs** dialogs) : dialogs_(dialogs) {}
    bool Execute();

    QString Title = QStringLiteral("Select Directory");
    bool ShowSelectionInStatus = false;
    QString Selection;

private:
    UserDialogs** dialogs_;
};

class UserDialogs {
public:
    virtual ~UserDialogs() = default;
    // On true the dialog's FileName (and FilterIndex) hold the choice.
    virtual bool ExecuteFileDialog(TFileDialog& dialog) = 0;
    // On true Selection holds the chosen folder; on false it is emptied by the caller.
    virtual bool ExecuteBrowseDirectory(TBrowseDirectoryDlg& dialog) = 0;
    virtual void ShowMessage(const QString& text) = 0;
    virtual int MessageDlg(const QString& text, TMsgDlgType type, int buttons) = 0;
    // The general error report; the text already follows the full-stop rule.
    virtual void ShowErrorReport(const QString& text) = 0;
    virtual int ShowModal(QDialog& dialog) = 0;
    // Shows a popup menu at a screen position and triggers the item chosen;
    // returns it, or nullptr when the menu was closed.
    virtual QAction* PopupMenu(QMenu& menu, const QPoint& globalPos) = 0;
    // Runs a drag until it is dropped or given up; takes over the drag object.
    virtual Qt::DropAction ExecuteDrag(QDrag* drag) = 0;
    // A box with a short text and a long one (lists of names) behind "Show
    // Details...", sized to fit the screen; answers as MessageDlg does.
    virtual int MessageDlgWithDetails(const QString& text, const QString& details, TMsgDlgType type,
                                      int buttons) = 0;
};

// A text fitted into a box `maxWidth` pixels wide and at most `maxLines`
// lines high: lines wrap at blanks, a word wider than the box is shortened in
// the middle, and lines past the last are left out; `shortened` tells
// whether anything of the text is not shown.
struct FittedText {
    QString text;
    bool shortened = false;
};
FittedText FitText(const QString& text, const QFontMetrics& metrics, int maxWidth, int maxLines);

// The message boxes of the program. Unlike QMessageBox, closing a Yes/No box
// with the title-bar button answers neither Yes nor No, while Esc answers No.
class TMessageBox : public QDialog {
    Q_OBJECT
public:
    enum class Icon { None, Error, Information, Question };
    TMessageBox(QWidget* parent, const QString& caption, const QString& text, Icon icon, int buttons);

    QPushButton* button(int which) const;
    // The text as shown; a text too large for the screen is shortened, and
    // the whole of it is behind "Show Details..." (nullptr when it is whole).
    QString text() const;
    QPushButton* detailsButton() const { return detailsButton_; }
    QPlainTextEdit* details() const { return details_; }
    // The least width of a box that shows `caption` whole in its title bar.
    static int CaptionWidth(const QString& caption);

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    int buttons_;
    QLabel* label_ = nullptr;
    QPushButton* ok_ = nullptr;
    QPushButton* yes_ = nullptr;
    QPushButton* no_ = nullptr;
    QPushButton* detailsButton_ = nullptr;
    QPlainTextEdit* details_ = nullptr;
};

// Texts of the program use "\r\n" line ends; a label wants plain "\n".
QString DisplayText(const QString& text);

class QtUserDialogs : public UserDialogs {
public:
    explicit QtUserDialogs(QWidget* parent) : parent_(parent) {}
    // The program is ending: the dialog or box up now and every later one
    // gives the answer that changes nothing (Cancel, No), unseen.
    void End() { ending_ = true; }
    bool ending() const { return ending_; }
    bool ExecuteFileDialog(TFileDialog& dialog) override;
    bool ExecuteBrowseDirectory(TBrowseDirectoryDlg& dialog) override;
    void ShowMessage(const QString& text) override;
    int MessageDlg(const QString& text, TMsgDlgType type, int buttons) override;
    void ShowErrorReport(const QString& text) override;
    int ShowModal(QDialog& dialog) override;
    QAction* PopupMenu(QMenu& menu, const QPoint& globalPos) override;
    Qt::DropAction ExecuteDrag(QDrag* drag) override;
    // In DetailsBox.cpp.
    int MessageDlgWithDetails(const QString& text, const QString& details, TMsgDlgType type,
                              int buttons) override;

private:
    QWidget* parent_;
    bool ending_ = false;
};
