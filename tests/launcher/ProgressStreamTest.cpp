// The tool's progress stream as the launcher reads it: which lines are
// events, how the stream is cut into lines, and what the dialog's bar and
// status line make of a sequence of events.
#include <QTest>

#include "ProgressStatus.h"
#include "ProgressStream.h"

using zel::launcher::CProgressLineSplitter;
using zel::launcher::CProgressStatus;
using zel::launcher::ParseProgressLine;
using zel::launcher::ProgressEvent;
using zel::launcher::ProgressEventType;

namespace {
// An event in a form a table can hold: its type and the fields it carries.
QString Describe(const std::optional<ProgressEvent>& event) {
    // A null result prints as "skipped", so every table row expecting "skipped" asserts that
    // ParseProgressLine rejected the line outright.
    if (!event) return QStringLiteral("skipped");
    switch (event->type) {
        case ProgressEventType::Start:
            // The operation word comes from the upload flag, and " simulated" is appended only
            // when that flag is true; a false or absent flag prints the same text.
            return (event->upload ? QStringLiteral("start upload") : QStringLiteral("start download")) +
                   (event->simulated ? QStringLiteral(" simulated") : QString());
        case ProgressEventType::Phase:
            return QStringLiteral("phase ") + event->phase;
        case ProgressEventType::Progress:
            return QStringLiteral("progress %1 %2/%3").arg(event->phase).arg(event->done).arg(event->total);
        case ProgressEventType::Waiting:
            // Waiting lines carry their count in elapsed_s, yet the parsed event holds it in
            // seconds, the same field a pause uses: elapsed_s 12 prints "waiting 12".
            return QStringLiteral("waiting %1").arg(event->seconds);
        case ProgressEventType::Try:
            return QStringLiteral("try %1/%2").arg(event->number).arg(event->of);
        case ProgressEventType::Pause:
            return QStringLiteral("pause %1").arg(event->seconds);
        case ProgressEventType::UpToDate:
            return QStringLiteral("up-to-date");
        case ProgressEventType::End:
            return event->ok ? QStringLiteral("end ok") : QStringLiteral("end failed");
    }
    // Reached only if the type holds a value outside the enumerators handled above.
    return QString();
}

// A writing-phase progress line: Progress(4096, 49152) gives
// {"event":"progress","phase":"writing","done":4096,"total":49152}.
QByteArray Progress(int done, int total) {
    return QByteArrayLiteral("{\"event\":\"progress\",\"phase\":\"writing\",\"done\":") + QByteArray::number(done) +
           ",\"total\":" + QByteArray::number(total) + "}";
}
}  // namespace

// Qt Test runs each private slot once per row that the matching slot with the _data suffix adds,
// and QFETCH reads that row's columns by name.
class ProgressStreamTest : public QObject {
    Q_OBJECT

private slots:
    void ParsesEventsAndSkipsTheRest_data();
    void ParsesEventsAndSkipsTheRest();
    void CutsStreamIntoLinesDroppingOverlongOnes_data();
    void CutsStreamIntoLinesDroppingOverlongOnes();
    void StatusFollowsEvents_data();
    void StatusFollowsEvents();
};

void ProgressStreamTest::ParsesEventsAndSkipsTheRest_data() {
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<QString>("event");
    // Each row pairs a raw stream line with the Describe text its parse must give.
    auto row = [](const char* name, const QByteArray& line, const char* event) {
        QTest::newRow(name) << line << QString::fromLatin1(event);
    };
    // Every event of the stream.
    row("start", R"({"event":"start","operation":"download","device":"1-1.3","total":49152})", "start download");
    row("start of an upload", R"({"event":"start","operation":"upload","device":"1-1.3","total":65536})",
        "start upload");
    row("start on a simulated device",
        R"({"event":"start","operation":"download","device":"1-1.3","total":49152,"simulated":true})",
        "start download simulated");
    row("start on a real device",
        R"({"event":"start","operation":"download","device":"1-1.3","total":49152,"simulated":false})",
        "start download");
    // simulated counts only as a JSON boolean; the string "yes" leaves the start as a plain
    // download.
    row("simulated as a string is not taken",
        R"({"event":"start","operation":"download","device":"1-1.3","total":49152,"simulated":"yes"})",
        "start download");
    row("phase", R"({"event":"phase","phase":"entering-dfu"})", "phase entering-dfu");
    row("progress", R"({"event":"progress","phase":"writing","done":4096,"total":49152})",
        "progress writing 4096/49152");
    // Keys a type does not need are ignored: here only elapsed_s matters, and device, mode and
    // limit_s are dropped.
    row("waiting", R"({"event":"waiting","device":"1-1.3","mode":"dfu","elapsed_s":12,"limit_s":301})", "waiting 12");
    row("try", R"({"event":"try","number":2,"of":10})", "try 2/10");
    row("pause", R"({"event":"pause","seconds":5})", "pause 5");
    row("up-to-date", R"({"event":"up-to-date"})", "up-to-date");
    row("end ok", R"({"event":"end","ok":true,"code":0,"message":"download firmware succeeded!"})", "end ok");
    row("end failed", R"({"event":"end","ok":false,"code":-5,"message":"download firmware failed!"})",
        "end failed");
    // What a newer tool may add, and what a well-formed line may look like.
    row("unknown keys", R"({"rate":7,"event":"waiting","elapsed_s":3,"extra":{"a":[1,2]}})", "waiting 3");
    // Blanks around tokens and a trailing carriage return are accepted, so a stream with CRLF line
    // ends still parses.
    row("blanks and a carriage return", " { \"event\" : \"try\", \"number\" : 3, \"of\" : 10 } \r", "try 3/10");
    // Integers are taken by value, not by spelling: 1e1 is accepted as 10.
    row("number written with an exponent", R"({"event":"pause","seconds":1e1})", "pause 10");
    // A done beyond total is clamped to total: 50000 of 49152 becomes 49152/49152.
    row("counted once too often", Progress(50000, 49152), "progress writing 49152/49152");
    row("unknown event", R"({"event":"calibrating","done":1,"total":2})", "skipped");
    row("event names have case", R"({"event":"Progress","phase":"writing","done":1,"total":2})", "skipped");
    // Not an event object.
    row("empty line", "", "skipped");
    row("not JSON", "download firmware succeeded!", "skipped");
    row("cut short", R"({"event":"progress","phase":"writing","do)", "skipped");
    // A line must hold exactly one JSON object; text after the first object rejects the line.
    row("two objects on a line", R"({"event":"pause","seconds":1}{"event":"pause","seconds":2})", "skipped");
    row("array", R"([{"event":"pause","seconds":1}])", "skipped");
    row("string", R"("pause")", "skipped");
    // Bytes that are not valid UTF-8 reject the whole line, not just the field holding them.
    row("bytes that are not UTF-8", "{\"event\":\"phase\",\"phase\":\"\xff\xfe\"}", "skipped");
    row("no event key", R"({"phase":"writing","done":1,"total":2})", "skipped");
    row("event not a string", R"({"event":3})", "skipped");
    // Keys the launcher needs, missing or of the wrong type.
    row("progress without done", R"({"event":"progress","phase":"writing","total":2})", "skipped");
    row("progress without phase", R"({"event":"progress","done":1,"total":2})", "skipped");
    row("done as a string", R"({"event":"progress","phase":"writing","done":"1","total":2})", "skipped");
    // done must be a non-negative integer, and total a positive integer that a double holds
    // exactly, so 2.5, 0 and 1e300 all fail.
    row("negative done", R"({"event":"progress","phase":"writing","done":-1,"total":2})", "skipped");
    row("fractional total", R"({"event":"progress","phase":"writing","done":1,"total":2.5})", "skipped");
    row("total of zero", R"({"event":"progress","phase":"writing","done":0,"total":0})", "skipped");
    row("total beyond exact integers", R"({"event":"progress","phase":"writing","done":0,"total":1e300})",
        "skipped");
    row("phase as a number", R"({"event":"phase","phase":7})", "skipped");
    row("waiting without elapsed_s", R"({"event":"waiting","device":"1-1.3","mode":"dfu"})", "skipped");
    row("elapsed_s null", R"({"event":"waiting","elapsed_s":null})", "skipped");
    // A try number must lie between 1 and its count: 0 and 11 of 10 are rejected.
    row("try 0", R"({"event":"try","number":0,"of":10})", "skipped");
    row("try beyond its count", R"({"event":"try","number":11,"of":10})", "skipped");
    row("pause as a boolean", R"({"event":"pause","seconds":true})", "skipped");
    row("end without ok", R"({"event":"end","code":0})", "skipped");
    row("ok as a number", R"({"event":"end","ok":1})", "skipped");
}

void ProgressStreamTest::ParsesEventsAndSkipsTheRest() {
    QFETCH(QByteArray, line);
    QFETCH(QString, event);
    QCOMPARE(Describe(ParseProgressLine(line)), event);
}

void ProgressStreamTest::CutsStreamIntoLinesDroppingOverlongOnes_data() {
    QTest::addColumn<QByteArrayList>("chunks");  // as they are read from the pipe
    QTest::addColumn<QByteArrayList>("lines");
    // kMaxLineLength is the boundary: a line of exactly that many bytes is kept, one byte more is
    // dropped.
    const size_t max = CProgressLineSplitter::kMaxLineLength;
    const QByteArray longest(static_cast<qsizetype>(max), 'x');
    const QByteArray tooLong(static_cast<qsizetype>(max + 1), 'y');
    QTest::newRow("lines in one read") << QByteArrayList{"a\nb\n"} << QByteArrayList{"a", "b"};
    QTest::newRow("a line across reads") << QByteArrayList{"{\"ev", "ent\":", "1}\nb", "\n"}
                                         << QByteArrayList{"{\"event\":1}", "b"};
    QTest::newRow("empty lines") << QByteArrayList{"\n\na\n"} << QByteArrayList{"", "", "a"};
    // A line still missing its '\n' is not returned; it waits in the splitter for the rest.
    QTest::newRow("last line without its end") << QByteArrayList{"a\nhalf a li", "ne"} << QByteArrayList{"a"};
    QTest::newRow("longest line kept") << QByteArrayList{longest + "\nb\n"} << QByteArrayList{longest, "b"};
    QTest::newRow("too long: dropped, the next kept") << QByteArrayList{"a\n" + tooLong + "\nb\n"}
                                                      << QByteArrayList{"a", "b"};
    // The line after "a" reaches max bytes in the first read, and the "yy" of the next read pushes
    // it past the limit, so everything up to the next '\n' is dropped, tooLong included, and "b"
    // still comes out.
    QTest::newRow("too long across reads") << QByteArrayList{"a\n" + longest, "yy", tooLong, "\nb\n"}
                                           << QByteArrayList{"a", "b"};
    // Two reads of 1 MiB with no break are dropped as one overlong line; the line after them still
    // comes through.
    QTest::newRow("a megabyte without a line break")
        << QByteArrayList{QByteArray(1 << 20, 'z'), QByteArray(1 << 20, '{'), "\nb\n"} << QByteArrayList{"b"};
}

void ProgressStreamTest::CutsStreamIntoLinesDroppingOverlongOnes() {
    QFETCH(QByteArrayList, chunks);
    QFETCH(QByteArrayList, lines);
    CProgressLineSplitter splitter;
    QByteArrayList got;
    for (const QByteArray& chunk : chunks) {
        // Append returns only the lines this chunk completes, without their '\n', in stream order.
        for (QByteArray& line : splitter.Append(chunk.constData(), static_cast<size_t>(chunk.size())))
            got << std::move(line);
    }
    QCOMPARE(got, lines);
}

// Rows replay events with the launcher's clock, so rate and time left come from the timestamps and
// not the real time.
void ProgressStreamTest::StatusFollowsEvents_data() {
    // Each step: the launcher's clock in ms, a space, and a line of the stream.
    QTest::addColumn<QStringList>("steps");
    QTest::addColumn<bool>("busy");
    // The bar is in thousandths of the phase's total and is compared only when the status is not
    // busy.
    QTest::addColumn<int>("bar");  // from 0 to 1000, when not busy
    QTest::addColumn<QString>("text");
    QTest::newRow("nothing said yet") << QStringList{} << true << 0 << "";
    QTest::newRow("download starts") << QStringList{R"(0 {"event":"start","operation":"download","total":49152})"}
                                     << true << 0 << "starting the download";
    QTest::newRow("entering DFU mode") << QStringList{R"(0 {"event":"phase","phase":"entering-dfu"})"} << true << 0
                                       << "switching the device to update mode";
    QTest::newRow("waiting for the device")
        << QStringList{R"(0 {"event":"phase","phase":"entering-dfu"})",
                       R"(1000 {"event":"waiting","mode":"dfu","elapsed_s":1,"limit_s":301})",
                       R"(12000 {"event":"waiting","mode":"dfu","elapsed_s":12,"limit_s":301})"}
        << true << 0 << "waiting for the device to come back (12 s)";
    // 4096 of 49152 is 0.083, so the bar shows 83; a single progress event gives no rate, so no
    // time left is shown.
    QTest::newRow("first bytes: no rate yet")
        << QStringList{R"(0 {"event":"phase","phase":"writing"})", "100 " + QString::fromLatin1(Progress(4096, 49152))}
        << false << 83 << "writing the image: 4 KiB of 48 KiB";
    // The rate counts from the first progress event: 8192 bytes in 2000 ms is 4096 B/s, and 36864
    // bytes left takes 9 s; 12288 of 49152 puts the bar at 250.
    QTest::newRow("rate measured from the first bytes on")
        << QStringList{R"(0 {"event":"phase","phase":"writing"})", "5000 " + QString::fromLatin1(Progress(4096, 49152)),
                       "7000 " + QString::fromLatin1(Progress(12288, 49152))}
        << false << 250 << "writing the image: 12 KiB of 48 KiB, about 9 s left";
    // 1000 bytes in 2000 ms is 500 B/s, so 198000 bytes left takes 396 s and prints as about 7
    // min; sizes that are not whole KiB get one decimal, 2000 bytes as 2.0 and 200000 as 195.3.
    QTest::newRow("slow transfer: minutes")
        << QStringList{"0 " + QString::fromLatin1(Progress(1000, 200000)),
                       "2000 " + QString::fromLatin1(Progress(2000, 200000))}
        << false << 10 << "writing the image: 2.0 KiB of 195.3 KiB, about 7 min left";
    // With done equal to total the bar is full and the time-left part is left out.
    QTest::newRow("phase done: no time left")
        << QStringList{"0 " + QString::fromLatin1(Progress(4096, 8192)), "2000 " + QString::fromLatin1(Progress(8192, 8192))}
        << false << 1000 << "writing the image: 8 KiB of 8 KiB";
    // A phase event without counts makes the status busy again and replaces the previous phase's
    // bar.
    QTest::newRow("next phase: busy again")
        << QStringList{"0 " + QString::fromLatin1(Progress(8192, 8192)), R"(10 {"event":"phase","phase":"committing"})"}
        << true << 0 << "marking the image valid";
    QTest::newRow("verifying starts its own count")
        << QStringList{"0 " + QString::fromLatin1(Progress(8192, 8192)),
                       R"(10 {"event":"progress","phase":"verifying","done":2048,"total":8192})"}
        << false << 250 << "verifying the image: 2 KiB of 8 KiB";
    // Below 1 KiB a size prints in bytes; 512 of 65536 is 7.8 thousandths and the bar shows 7, so
    // the fraction is cut, not rounded.
    QTest::newRow("upload reads")
        << QStringList{R"(0 {"event":"start","operation":"upload","total":65536})",
                       R"(10 {"event":"progress","phase":"reading","done":512,"total":65536})"}
        << false << 7 << "reading the flash: 512 bytes of 64 KiB";
    QTest::newRow("pause before a retry")
        << QStringList{"0 " + QString::fromLatin1(Progress(4096, 8192)), R"(10 {"event":"pause","seconds":5})"}
        << true << 0 << "pausing 5 s before the next try";
    QTest::newRow("retry begins") << QStringList{R"(0 {"event":"pause","seconds":5})",
                                                 R"(5000 {"event":"try","number":2,"of":10})"}
                                  << true << 0 << "try 2 of 10";
    // The "; try N of M" suffix stays through later events until a new start or an end.
    QTest::newRow("the try is told until the run ends")
        << QStringList{R"(0 {"event":"try","number":2,"of":10})",
                       R"(10 {"event":"waiting","mode":"dfu","elapsed_s":3,"limit_s":301})"}
        << true << 0 << "waiting for the device to come back (3 s); try 2 of 10";
    // A start event drops the try suffix kept from earlier.
    QTest::newRow("a new run starts without tries")
        << QStringList{R"(0 {"event":"try","number":2,"of":10})", R"(10 {"event":"start","operation":"download"})"}
        << true << 0 << "starting the download";
    // An unknown phase name still gives a busy status, with the generic text "working".
    QTest::newRow("phase of a newer tool") << QStringList{R"(0 {"event":"phase","phase":"erasing"})"} << true << 0
                                           << "working";
    QTest::newRow("nothing to write") << QStringList{R"(0 {"event":"phase","phase":"comparing"})",
                                                     R"(10 {"event":"up-to-date"})"}
                                      << false << 1000 << "the device already holds this firmware";
    QTest::newRow("end ok") << QStringList{"0 " + QString::fromLatin1(Progress(4096, 8192)),
                                           R"(10 {"event":"end","ok":true,"code":0})"}
                            << false << 1000 << "finished";
    // A failed end leaves the bar at 0 yet keeps the last try in the text.
    QTest::newRow("end failed") << QStringList{R"(0 {"event":"try","number":10,"of":10})",
                                               R"(10 {"event":"end","ok":false,"code":-5})"}
                                << false << 0 << "failed; try 10 of 10";
}

void ProgressStreamTest::StatusFollowsEvents() {
    QFETCH(QStringList, steps);
    QFETCH(bool, busy);
    QFETCH(int, bar);
    QFETCH(QString, text);
    CProgressStatus status;
    for (const QString& step : steps) {
        // Each step is split at its first blank: the clock in ms before it, the stream line after
        // it.
        qsizetype blank = step.indexOf(QLatin1Char(' '));
        std::optional<ProgressEvent> event = ParseProgressLine(step.mid(blank + 1).toUtf8());
        // Every replayed line must parse, so a bad step fails the test with the step's text
        // instead of being skipped.
        QVERIFY2(event.has_value(), qPrintable(step));
        // Apply takes the event together with the time it arrived; the rate and time left in the
        // text come from these times.
        status.Apply(*event, step.left(blank).toLongLong());
    }
    QCOMPARE(status.Busy(), busy);
    // The bar is checked only for rows that are not busy, because a busy status has no bar to
    // compare.
    if (!busy) QCOMPARE(status.BarValue(), bar);
    QCOMPARE(status.Text(), text);
}

// The generated main runs the tests without creating any Qt application object.
QTEST_APPLESS_MAIN(ProgressStreamTest)
#include "ProgressStreamTest.moc"
