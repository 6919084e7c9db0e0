// Entry point of both programs; the catalogue-update variant comes with the program's own file.
#include "frontends/qt/FormBackhaul.h"
#include "restore/RestoreJob.h"

#include <QApplication>
#include <QMessageBox>
#include <exception>

int main(int argc, char** argv)
{
    QApplication app(argc, argv); // arguments are not read
    QApplication::setApplicationVersion(QString::fromLatin1(kProgramVersion));
    try {
        TFormBackhaul FormBackhaul;
        FormBackhaul.show();
        app.exec();
        return FormBackhaul.ExitStatus();
    } catch (const std::exception& error) {
        QMessageBox::critical(nullptr, QString(), QString::fromLocal8Bit(error.what()));
    } catch (...) {
        QMessageBox::critical(nullptr, QString(), QString());
    }
    return kExitStartup;
}
