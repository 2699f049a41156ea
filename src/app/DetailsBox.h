#pragma once
// A message box for a short text with a long one behind "Show Details...":
// the result of a run over many entries, with the names it has to tell.
// It never grows beyond the screen: the details scroll.
#include <QDialog>

#include "app/UserDialogs.h"

class QLabel;
class QPlainTextEdit;
class QPushButton;

class TDetailsBox : public QDialog {
    Q_OBJECT
public:
    TDetailsBox(QWidget* parent, const QString& text, const QString& details, TMsgDlgType type, int buttons);

    QPushButton* button(int which) const;
    QPushButton* detailsButton() const { return detailsButton_; }
    QPlainTextEdit* details() const { return details_; }
    QString text() const;

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    void toggleDetails();

    QLabel* label_ = nullptr;
    QPlainTextEdit* details_ = nullptr;
    QPushButton* detailsButton_ = nullptr;
    QPushButton* ok_ = nullptr;
    QPushButton* yes_ = nullptr;
    QPushButton* no_ = nullptr;
};
