// The launcher's window on the offscreen platform: the dialog while the tool
// runs, its progress bar and status line as the tool reports, the one message
// box with the outcome, and the dialog's end.
#include <QApplication>
#include <QFile>
#include <QLabel>
#include <QMessageBox>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <string>
#include <vector>

#include "StandInTool.h"
#include "ZelFwUpdDlg.h"

namespace {
// QTRY_* macros return as soon as their condition holds, so this bound only costs time when a
// check is going to fail.
constexpr int kWaitMs = 30000;  // an upper bound for a loaded machine; the checks poll

// Message boxes are top-level windows rather than children of the dialog, so they are found among
// QApplication's top-level widgets. Only visible ones count, so a box that has been closed but
// still exists does not count.
QList<QMessageBox*> VisibleMessageBoxes() {
    QList<QMessageBox*> boxes;
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        auto* box = qobject_cast<QMessageBox*>(widget);
        if (box != nullptr && box->isVisible()) boxes << box;
    }
    return boxes;
}

// A stand-in command that writes one line of the progress stream.
std::string Say(const std::string& line) { return "say '" + line + "'\n"; }

// Bar, Status and Busy find widgets by type and, for the status label, by the object name
// "status", so they follow whatever layout the dialog builds.
QProgressBar* Bar(const QDialog& dialog) { return dialog.findChild<QProgressBar*>(); }
QLabel* Status(const QDialog& dialog) { return dialog.findChild<QLabel*>(QStringLiteral("status")); }
// Qt draws a bar whose range is 0..0 as a busy indicator with no known progress; the tests treat
// that range as "busy" and any other range as a real fraction.
bool Busy(const QDialog& dialog) { return Bar(dialog)->minimum() == 0 && Bar(dialog)->maximum() == 0; }

// What the tool writes before it waits at the gate, and what the dialog then shows.
struct ProgressStep {
    // The name is only logged, so a step that times out can be identified.
    const char* name;
    std::string commands;
    bool busy;
    int bar;  // per mille of the bar's range, when not busy
    QString text;
};
}  // namespace

// QTest runs each private slot as a test; a slot with a _data twin runs once per row that the twin
// adds.
class ZelFwUpdDlgTest : public QObject {
    Q_OBJECT

private slots:
    void ShowsProgressWithoutCloseBoxWhileToolRuns();
    void ShowsOneMessageBoxWithOutcomeThenCloses_data();
    void ShowsOneMessageBoxWithOutcomeThenCloses();
    void EnterOrEscEndsDialogAndToolRunsOnUnreported_data();
    void EnterOrEscEndsDialogAndToolRunsOnUnreported();
    void FollowsToolProgressThenShowsOutcome();
    void ToolWithoutUsableStreamLeavesBarBusy_data();
    void ToolWithoutUsableStreamLeavesBarBusy();
};

// kWaitForGate keeps the tool running until the gate opens, and ToolRan confirms the process
// started, so the dialog is inspected mid-run.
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
    // CustomizeWindowHint switches off Qt's default title-bar buttons, so the dialog keeps its
    // title but offers no close or maximize button.
    Qt::WindowFlags flags = dialog.windowFlags();
    QVERIFY(flags.testFlag(Qt::WindowTitleHint));
    QVERIFY(flags.testFlag(Qt::CustomizeWindowHint));
    QVERIFY(!flags.testFlag(Qt::WindowCloseButtonHint));
    QVERIFY(!flags.testFlag(Qt::WindowMaximizeButtonHint));
    QVERIFY(!dialog.windowIcon().isNull());
    // Without push buttons the dialog offers no way to cancel the running tool.
    QVERIFY(dialog.findChildren<QPushButton*>().isEmpty());
    QVERIFY(VisibleMessageBoxes().isEmpty());  // nothing is told before the tool ends

    // Once the gate opens the tool exits and its outcome box appears; the dialog is expected to
    // hide only after Ok is clicked.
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
    // An exit status is 8 bits, so -1 arrives as 256 - 1 = 255 and -5 as 251; the row names give
    // the negative code that the message stands for.
    QTest::newRow("success") << fwBin << "exit 0" << "Firmware download successfully!";
    QTest::newRow("-1 as 255") << fwBin << "exit 255" << "Incorrect parameters!";
    QTest::newRow("-5 as 251") << fwBin << "exit 251" << "Firmware download error!";
    // kill -KILL $$ ends the tool's own shell by signal, so there is no exit status to map and the
    // generic message is expected.
    QTest::newRow("killed") << fwBin << "kill -KILL $$" << "Unknown error!";
    // The tool would exit 0, but the missing Firmware value alone decides the message.
    QTest::newRow("no firmware value") << "[DFU]\n" << "exit 0" << "Incorrect firmware file!";
    // The empty tool column leaves no tool file, so starting the process fails.
    QTest::newRow("no tool") << fwBin << "" << "CreateProcess failed!";
    // A run on a simulated device says so, whatever its outcome; a start
    // that says false, or nothing, adds nothing.
    const QString simulatedStart =
        QString::fromStdString(Say(R"({"event":"start","operation":"download","device":"1-1.3","total":4096,"simulated":true})"));
    // A simulated start adds a second paragraph after a blank line, and its wording differs
    // between success and failure.
    QTest::newRow("simulated success")
        << fwBin << simulatedStart + Say(R"({"event":"end","ok":true,"code":0,"message":"done"})").c_str() + "exit 0"
        << "Firmware download successfully!\n\nA simulated device was updated: no hardware was touched.";
    QTest::newRow("simulated failure")
        << fwBin << simulatedStart + Say(R"({"event":"end","ok":false,"code":-5,"message":"failed"})").c_str() + "exit 251"
        << "Firmware download error!\n\nThe device was a simulated one: no hardware was touched.";
    QTest::newRow("real device")
        << fwBin
        << QString::fromStdString(
               Say(R"({"event":"start","operation":"download","device":"1-1.3","total":4096,"simulated":false})") +
               Say(R"({"event":"end","ok":true,"code":0,"message":"done"})") + "exit 0")
        << "Firmware download successfully!";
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
    // Worker() turns null once the worker thread object is destroyed, so this waits until no
    // thread outlives the finished run.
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
    // QPointer nulls itself when the QThread is destroyed, so the test can still see the worker
    // end after the dialog has hidden.
    QPointer<QThread> worker = dialog.Worker();
    QVERIFY(!worker.isNull());

    // QVERIFY follows without polling, so the dialog must hide while it handles the key event,
    // without waiting for the tool.
    QTest::keyClick(&dialog, Qt::Key(key));
    QVERIFY(!dialog.isVisible());

    // The tool is not stopped: it runs to its end, and its outcome is not shown.
    dir.OpenGate();
    QTRY_VERIFY_WITH_TIMEOUT(worker.isNull(), kWaitMs);
    // This gives any queued signal from the finished worker a chance to show a box before the test
    // checks that none appeared.
    QCoreApplication::processEvents();
    QVERIFY(VisibleMessageBoxes().isEmpty());
}

void ZelFwUpdDlgTest::FollowsToolProgressThenShowsOutcome() {
    // A single line of over 100000 characters must be dropped whole rather than parsed.
    const std::string huge(100000, 'x');
    const std::vector<ProgressStep> steps = {
        {"starts entering DFU mode",
         Say(R"({"event":"start","operation":"download","device":"1-1.3","total":49152})") +
             Say(R"({"event":"phase","phase":"entering-dfu"})"),
         true, 0, "switching the device to update mode"},
        {"waits for the device", Say(R"({"event":"waiting","device":"1-1.3","mode":"dfu","elapsed_s":12,"limit_s":301})"),
         true, 0, "waiting for the device to come back (12 s)"},
        // Each bad line would add a try to the text if it were taken.
        {"skips malformed lines",
         Say("not json") + Say(R"({"event":"try","number":"3","of":10})") + Say(R"({"event":"try","number":3})") +
             Say(R"({"event":"try","number":3,"of":10)") + Say(R"({"event":"try","number":3,"of":10,"x":")" + huge + "\"}") +
             "printf '\\377\\376{\\n' >&\"$fd\"\n" + Say(R"({"event":"calibrating","number":3,"of":10})") +
             Say(R"({"event":"waiting","device":"1-1.3","mode":"dfu","elapsed_s":13,"limit_s":301})"),
         true, 0, "waiting for the device to come back (13 s)"},
        {"retries", Say(R"({"event":"pause","seconds":5})") + Say(R"({"event":"try","number":2,"of":10})"), true, 0,
         "try 2 of 10"},
        {"fills the bar",
         Say(R"({"event":"phase","phase":"writing"})") +
             Say(R"({"event":"progress","phase":"writing","done":16384,"total":49152})"),
         false, 333, "writing the image: 16 KiB of 48 KiB; try 2 of 10"},
        {"busy again in the next phase",
         Say(R"({"event":"progress","phase":"writing","done":49152,"total":49152})") +
             Say(R"({"event":"phase","phase":"committing"})"),
         true, 0, "marking the image valid; try 2 of 10"},
    };
    // Each step's lines are followed by a gate wait, so the tool pauses after every step until the
    // test has checked the dialog and opened the gate.
    std::string script;
    for (const ProgressStep& step : steps) script += step.commands + kPassGate + "\n";
    // The last line comes just before the tool ends.
    script += Say(R"({"event":"end","ok":true,"code":0,"message":"download firmware succeeded!"})") + "exit 0";

    CStandInDir dir;
    dir.WriteConfig("[DFU]\nFirmware=fw.bin\n");
    dir.MakeGate();
    dir.WriteTool(script);
    CZelFwUpdDlg dialog(dir.Path());
    dialog.show();
    // The size is checked at every step: changing status text must not resize the dialog.
    const QSize size = dialog.size();
    QTRY_VERIFY_WITH_TIMEOUT(dir.ToolRan(), kWaitMs);
    // The expected arguments are "--progress-fd", a descriptor number above the standard 0..2,
    // "-df", and the Firmware value from the config.
    std::vector<std::string> arguments = dir.RecordedArguments();
    QCOMPARE(arguments.size(), size_t(4));
    QCOMPARE(arguments[0], std::string("--progress-fd"));
    QVERIFY(std::stoi(arguments[1]) > 2);
    QCOMPARE(arguments[2], std::string("-df"));
    QCOMPARE(arguments[3], std::string("fw.bin"));

    for (const ProgressStep& step : steps) {
        qInfo("step: %s", step.name);
        // Only the text is polled because it arrives asynchronously; once it matches, the bar and
        // other checks are immediate.
        QTRY_COMPARE_WITH_TIMEOUT(Status(dialog)->text(), step.text, kWaitMs);
        QCOMPARE(Busy(dialog), step.busy);
        // For "fills the bar", 16384 of 49152 is one third, and value * 1000 / maximum truncates
        // to 333 whatever maximum the dialog picks.
        if (!step.busy) QCOMPARE(Bar(dialog)->value() * 1000 / Bar(dialog)->maximum(), step.bar);
        QCOMPARE(dialog.size(), size);
        QVERIFY(VisibleMessageBoxes().isEmpty());
        // The gate opens only after the checks, because the tool then writes the next step's
        // lines.
        dir.OpenGate();
    }

    QTRY_COMPARE_WITH_TIMEOUT(VisibleMessageBoxes().size(), 1, kWaitMs);
    QMessageBox* box = VisibleMessageBoxes().front();
    QCOMPARE(box->text(), QStringLiteral("Firmware download successfully!"));
    QCOMPARE(box->windowTitle(), QStringLiteral("ZelFwUpd"));
    QCOMPARE(box->standardButtons(), QMessageBox::StandardButtons(QMessageBox::Ok));
    QCOMPARE(box->icon(), QMessageBox::NoIcon);
    // The line written just before the tool ended was read before the outcome was told.
    QCOMPARE(Status(dialog)->text(), QStringLiteral("finished; try 2 of 10"));
    // The end event leaves the bar full, not busy.
    QCOMPARE(Bar(dialog)->value(), Bar(dialog)->maximum());
    box->button(QMessageBox::Ok)->click();
    QTRY_VERIFY_WITH_TIMEOUT(!dialog.isVisible(), kWaitMs);
}

void ZelFwUpdDlgTest::ToolWithoutUsableStreamLeavesBarBusy_data() {
    QTest::addColumn<QString>("before");  // the tool's commands before the gate
    QTest::addColumn<QString>("after");   // and after it
    QTest::addColumn<QString>("message");
    QTest::newRow("older tool: no stream") << "" << "exit 251" << "Firmware download error!";
    QTest::newRow("garbage") << "printf '\\377\\376\\0\\n[1,2]\\n\"event\"\\n{}\\n' >&\"$fd\"\n"
                                "head -c 3000000 /dev/zero >&\"$fd\""
                             << "exit 252" << "Device enumeration failed!";
    QTest::newRow("stream cut in a line, then killed")
        << "printf '{\"event\":\"progress\",\"phase\":\"writing\",\"do' >&\"$fd\"" << "kill -KILL $$"
        << "Unknown error!";
    QTest::newRow("stream closed early") << "eval \"exec $fd>&-\"" << "exit 0" << "Firmware download successfully!";
}

void ZelFwUpdDlgTest::ToolWithoutUsableStreamLeavesBarBusy() {
    QFETCH(QString, before);
    QFETCH(QString, after);
    QFETCH(QString, message);
    CStandInDir dir;
    dir.WriteConfig("[DFU]\nFirmware=fw.bin\n");
    dir.MakeGate();
    dir.WriteTool(before.toStdString() + "\n: > \"${0%/*}/held\"\n" + kPassGate + "\n" + after.toStdString());
    CZelFwUpdDlg dialog(dir.Path());
    dialog.show();
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(QString::fromStdWString(dir.Path()) + "held"), kWaitMs);
    QTest::qWait(200);  // what the tool wrote reaches the dialog
    QVERIFY(Busy(dialog));
    // None of these streams produces status text.
    QCOMPARE(Status(dialog)->text(), QString());

    dir.OpenGate();
    QTRY_COMPARE_WITH_TIMEOUT(VisibleMessageBoxes().size(), 1, kWaitMs);
    QCOMPARE(VisibleMessageBoxes().front()->text(), message);
    // The bar stays busy even after an outcome such as exit 0, because no end event was read.
    QVERIFY(Busy(dialog));
    VisibleMessageBoxes().front()->button(QMessageBox::Ok)->click();
    QTRY_VERIFY_WITH_TIMEOUT(!dialog.isVisible(), kWaitMs);
}

QTEST_MAIN(ZelFwUpdDlgTest)
#include "ZelFwUpdDlgTest.moc"
