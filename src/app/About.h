#pragma once
#include <QDialog>

class QFrame;
class QLabel;
class QPushButton;

// The About box: created hidden at start-up, shown modally, hidden again on close.
class TAboutBox : public QDialog {
    Q_OBJECT
public:
    explicit TAboutBox(QWidget* parent = nullptr);

    QFrame* Panel1;
    QPushButton* OKButton;
    QLabel* Label2;

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    bool shownBefore_ = false;
};
