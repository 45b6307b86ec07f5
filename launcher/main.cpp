// ZelFwUpd: puts the firmware named in ZelFwUpd.ini onto the connected device
// by running the firmware tool beside it, and tells the outcome.
#include <QApplication>
#include <QString>

#include "ZelFwUpdDlg.h"

namespace {
// The launcher's own directory with its trailing '/', or empty if unknown.
std::wstring ProgramDirectory() {
    QString directory = QCoreApplication::applicationDirPath();
    return directory.isEmpty() ? std::wstring() : (directory + QLatin1Char('/')).toStdWString();
}
}  // namespace

int main(int argc, char* argv[]) {
    QApplication application(argc, argv);
    QApplication::setApplicationName(QString::fromLatin1(kApplicationName));
    CZelFwUpdDlg dialog(ProgramDirectory());
    QApplication::setWindowIcon(dialog.windowIcon());
    dialog.exec();
    // The tool's outcome was shown; the launcher itself always ends normally.
    return 0;
}
