// The launcher's window on the offscreen platform: the dialog while the tool
// runs, the one message box with the outcome, and the dialog's end.
#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTest>

#include "StandInTool.h"
#include "ZelFwUpdDlg.h"

namespace {
constexpr int kWaitMs = 30000;  // an upper bound for a loaded machine; the checks poll

QList<QMessageBox*> VisibleMessageBoxes() {
    QList<QMessageBox*> boxes;
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        auto* box = qobject_cast<QMessageBox*>(widget);
        if (box != nullptr && box->isVisible()) boxes << box;
    }
    return boxes;
}
}  // namespace

class ZelFwUpdDlgTest : public QObject {
    Q_OBJECT

private slots:
    void ShowsProgressWithoutCloseBoxWhileToolRuns();
    void ShowsOneMessageBoxWithOutcomeThenCloses_data();
    void ShowsOneMessageBoxWithOutcomeThenCloses();
    void EnterOrEscEndsDialogAndToolRunsOnUnreported_data();
    void EnterOrEscEndsDialogAndToolRunsOnUnreported();
};

void ZelFwUpdDlgTest::ShowsProgressWithoutCloseBoxWhileToolRuns() {
    CStandInDir dir;
    dir.WriteConfig("[DFU]\nFirmware=fw.bin\n");
    dir.MakeGate();
    dir.WriteTool(kWaitForGate);
    CZelFwUpdDlg dialog(dir.Path());
    dialog.show();
    QTRY_VERIFY_WITH_TIMEOUT(dir.ToolRan(), kWaitMs);

    QCOMPARE(dialog.windowTitle(), QStringLiteral("Firmware Update Tool v0.3"));
    auto* text = dialog.findChild<QLabel*>();
    QVERIFY(text != nullptr);
    QCOMPARE(text->text(), QStringLiteral("Upgrading firmware...\nPlease keep device connected!"));
    Qt::WindowFlags flags = dialog.windowFlags();
    QVERIFY(flags.testFlag(Qt::WindowTitleHint));
    QVERIFY(flags.testFlag(Qt::CustomizeWindowHint));
    QVERIFY(!flags.testFlag(Qt::WindowCloseButtonHint));
    QVERIFY(!flags.testFlag(Qt::WindowMaximizeButtonHint));
    QVERIFY(!dialog.windowIcon().isNull());
    QVERIFY(dialog.findChildren<QPushButton*>().isEmpty());
    QVERIFY(VisibleMessageBoxes().isEmpty());  // nothing is told before the tool ends

    dir.OpenGate();
    QTRY_COMPARE_WITH_TIMEOUT(VisibleMessageBoxes().size(), 1, kWaitMs);
    VisibleMessageBoxes().front()->button(QMessageBox::Ok)->click();
    QTRY_VERIFY_WITH_TIMEOUT(!dialog.isVisible(), kWaitMs);
}

void ZelFwUpdDlgTest::ShowsOneMessageBoxWithOutcomeThenCloses_data() {
    QTest::addColumn<QString>("config");
    QTest::addColumn<QString>("tool");  // empty: no tool
    QTest::addColumn<QString>("message");
    const QString fwBin = QStringLiteral("[DFU]\nFirmware=fw.bin\n");
    QTest::newRow("success") << fwBin << "exit 0" << "Firmware download successfully!";
    QTest::newRow("-1 as 255") << fwBin << "exit 255" << "Incorrect parameters!";
    QTest::newRow("-5 as 251") << fwBin << "exit 251" << "Firmware download error!";
    QTest::newRow("killed") << fwBin << "kill -KILL $$" << "Unknown error!";
    QTest::newRow("no firmware value") << "[DFU]\n" << "exit 0" << "Incorrect firmware file!";
    QTest::newRow("no tool") << fwBin << "" << "CreateProcess failed!";
}

void ZelFwUpdDlgTest::ShowsOneMessageBoxWithOutcomeThenCloses() {
    QFETCH(QString, config);
    QFETCH(QString, tool);
    QFETCH(QString, message);
    CStandInDir dir;
    dir.WriteConfig(config.toStdString());
    if (!tool.isEmpty()) dir.WriteTool(tool.toStdString());
    CZelFwUpdDlg dialog(dir.Path());
    dialog.show();

    QTRY_COMPARE_WITH_TIMEOUT(VisibleMessageBoxes().size(), 1, kWaitMs);
    QMessageBox* box = VisibleMessageBoxes().front();
    QCOMPARE(box->text(), message);
    QCOMPARE(box->windowTitle(), QStringLiteral("ZelFwUpd"));
    QCOMPARE(box->standardButtons(), QMessageBox::StandardButtons(QMessageBox::Ok));
    QCOMPARE(box->parentWidget(), &dialog);
    QVERIFY(dialog.isVisible());  // the dialog stays up until the message is confirmed

    box->button(QMessageBox::Ok)->click();
    QTRY_VERIFY_WITH_TIMEOUT(!dialog.isVisible(), kWaitMs);
    QTRY_VERIFY_WITH_TIMEOUT(dialog.Worker().isNull(), kWaitMs);
    QVERIFY(VisibleMessageBoxes().isEmpty());
}

void ZelFwUpdDlgTest::EnterOrEscEndsDialogAndToolRunsOnUnreported_data() {
    QTest::addColumn<int>("key");
    QTest::newRow("Esc") << int(Qt::Key_Escape);
    QTest::newRow("Enter") << int(Qt::Key_Return);
}

void ZelFwUpdDlgTest::EnterOrEscEndsDialogAndToolRunsOnUnreported() {
    QFETCH(int, key);
    CStandInDir dir;
    dir.WriteConfig("[DFU]\nFirmware=fw.bin\n");
    dir.MakeGate();
    dir.WriteTool(kWaitForGate);
    CZelFwUpdDlg dialog(dir.Path());
    dialog.show();
    QTRY_VERIFY_WITH_TIMEOUT(dir.ToolRan(), kWaitMs);
    QPointer<QThread> worker = dialog.Worker();
    QVERIFY(!worker.isNull());

    QTest::keyClick(&dialog, Qt::Key(key));
    QVERIFY(!dialog.isVisible());

    // The tool is not stopped: it runs to its end, and its outcome is not shown.
    dir.OpenGate();
    QTRY_VERIFY_WITH_TIMEOUT(worker.isNull(), kWaitMs);
    QCoreApplication::processEvents();
    QVERIFY(VisibleMessageBoxes().isEmpty());
}

QTEST_MAIN(ZelFwUpdDlgTest)
#include "ZelFwUpdDlgTest.moc"
