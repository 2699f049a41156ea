#include <QApplication>
#include <QIcon>

#include "app/About.h"
#include "app/LogoMain.h"

int main(int argc, char* argv[])
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(QString::fromLatin1(ApplicationTitle));
    QApplication::setApplicationVersion(QStringLiteral("0.51"));
    QApplication::setWindowIcon(QIcon(QStringLiteral(":/kelvaro.png")));

    TLogoAppForm form;
    LogoAppForm = &form;
    form.show();

    TAboutBox about(&form);
    form.AboutBox = &about;

    int rc = app.exec();
    LogoAppForm = nullptr;
    return rc;
}
