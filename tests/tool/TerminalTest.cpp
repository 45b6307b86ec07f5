// zel-fwtool at a terminal: through a pseudo-terminal, the progress bar and
// the countdown must move, and Ctrl-C typed at the terminal must stop the
// update safely with exit status 130.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <stdlib.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <set>
#include <thread>

#include "tool/CliDir.h"
#include "tool/ReportLogFile.h"

namespace {

using zel::test::CliDir;
using zel::test::LoggedReport;

struct TerminalRun {
    std::string output;
    int status = -1;
};

// Runs the program on a new pseudo-terminal (its standard error is the
// terminal). With suspendOutput the terminal's output is stopped before the
// program starts, as Ctrl-S would; `meanwhile` then runs while it is held.
TerminalRun RunInTerminal(const std::vector<std::string>& args, const std::string& cwd, bool suspendOutput,
                          const std::function<void(pid_t, int)>& meanwhile = {}) {
    int master = -1;
    pid_t child = forkpty(&master, nullptr, nullptr, nullptr);
    if (child == 0) {
        if (chdir(cwd.c_str()) != 0) _exit(127);
        if (suspendOutput) tcflow(STDERR_FILENO, TCOOFF);
        std::vector<char*> argv{const_cast<char*>(ZEL_CLI_PATH)};
        for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        execv(ZEL_CLI_PATH, argv.data());
        _exit(127);
    }
    TerminalRun run;
    if (child < 0) return run;
    if (meanwhile) meanwhile(child, master);
    char buffer[4096];
    for (ssize_t n; (n = read(master, buffer, sizeof(buffer))) > 0;) run.output.append(buffer, static_cast<size_t>(n));
    close(master);
    int status = 0;
    waitpid(child, &status, 0);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
    return run;
}

// Whether the process is blocked writing to its standard error (x86-64:
// system call 1, first argument 2).
bool WritingToStandardError(pid_t pid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/syscall");
    std::string number, fd;
    file >> number >> fd;
    return number == "1" && fd == "0x2";
}

// Output stopped with tcflow is started again only by tcflow, on the
// terminal's own side.
void ResumeOutput(int master) {
    int terminal = open(ptsname(master), O_RDWR | O_NOCTTY);
    if (terminal < 0) return;
    tcflow(terminal, TCOON);
    close(terminal);
}

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// What follows each `start` in the output, up to the end of that frame.
std::vector<std::string> Frames(const std::string& output, const std::string& start) {
    std::vector<std::string> frames;
    for (size_t at = output.find(start); at != std::string::npos; at = output.find(start, at + 1)) {
        const size_t from = at + start.size();
        const size_t end = output.find("\x1b[K", from);
        frames.push_back(output.substr(from, end == std::string::npos ? std::string::npos : end - from));
    }
    return frames;
}

// The lines a person sees at the end: each line of the terminal as the
// last redraw left it (after its last carriage return, without the erase to
// the end of the line).
std::vector<std::string> VisibleLines(const std::string& output) {
    std::vector<std::string> lines;
    size_t from = 0;
    for (size_t end; (end = output.find("\r\n", from)) != std::string::npos; from = end + 2) {
        std::string line = output.substr(from, end - from);
        const size_t redraw = line.rfind('\r');
        if (redraw != std::string::npos) line.erase(0, redraw + 1);
        for (size_t erase; (erase = line.find("\x1b[K")) != std::string::npos;) line.erase(erase, 3);
        lines.push_back(line);
    }
    if (from < output.size()) lines.push_back(output.substr(from));
    return lines;
}

size_t CountStartingWith(const std::vector<std::string>& lines, const std::string& start) {
    size_t count = 0;
    for (const std::string& line : lines) count += line.rfind(start, 0) == 0 ? 1 : 0;
    return count;
}

std::string Joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) text += line + "\n";
    return text;
}

TEST(TerminalTest, BarAndCountdownMove) {
    CliDir cli;
    cli.WriteConfig({"Kind=HidPatch\nComeBackMs=3200\nTransferLatencyUs=1000\n"});
    std::vector<uint8_t> image(64 * 1024, 0x5A);
    image[0x3000] = image[0x3001] = 0xAA;  // flagged: the flag is committed last
    cli.Dir().Write("cwd/fw.bin", image);
    TerminalRun run = RunInTerminal({"--config", cli.Config(), "download", "fw.bin"}, cli.Cwd(), false);
    EXPECT_EQ(run.status, 0) << run.output;
    for (int second = 0; second <= 3; ++second) {
        EXPECT_TRUE(Has(run.output, "\r  waiting for 1-1.3 to come back in DFU mode: " + std::to_string(second) +
                                        " s of at most 301 s\x1b[K"))
            << second << run.output;
    }
    // The bar is redrawn in place with more bytes each time, with the rate
    // and the time left.
    std::set<std::string> amounts;
    std::set<std::string> bars;
    for (const std::string& frame : Frames(run.output, "\r  writing [")) {
        const size_t of = frame.find(" of 64.0 KiB, ");
        if (frame.size() < 31 || frame[30] != ']' || of == std::string::npos) continue;
        if (!Has(frame, " KiB/s, ") || !Has(frame, " s left")) continue;
        bars.insert(frame.substr(0, 30));
        amounts.insert(frame.substr(32, of - 32));
    }
    EXPECT_GE(amounts.size(), 5u) << run.output;
    EXPECT_GE(bars.size(), 5u);
    EXPECT_TRUE(Has(run.output, "[##############################] 64.0 of 64.0 KiB")) << run.output;
    // Each phase is seen once, on a line of its own; a phase that moves data
    // shows its bar on that line, in place of its name.
    const std::vector<std::string> lines = VisibleLines(run.output);
    for (const char* phase : {"  entering DFU mode", "  writing", "  verifying", "  committing the image flag",
                              "  returning to normal mode"})
        EXPECT_EQ(CountStartingWith(lines, phase), 1u) << phase << "\n" << Joined(lines);
    EXPECT_EQ(CountStartingWith(lines, "  writing [##############################] 64.0 of 64.0 KiB"), 1u)
        << Joined(lines);
    EXPECT_EQ(CountStartingWith(lines, "  waiting for 1-1.3 to come back in DFU mode: 3 s of at most 301 s"), 1u)
        << Joined(lines);
    // The result follows the finished status line on a line of its own, and
    // is the last one.
    EXPECT_TRUE(Has(run.output, "\r\n1-1.3 (/sim/hidraw2, 1209:0002): download succeeded\r\n")) << run.output;
    EXPECT_EQ(lines.back(), "1-1.3 (/sim/hidraw2, 1209:0002): download succeeded") << Joined(lines);
    TerminalRun upload = RunInTerminal({"--config", cli.Config(), "upload", "out.bin"}, cli.Cwd(), false);
    EXPECT_EQ(upload.status, 0) << upload.output;
    EXPECT_TRUE(Has(upload.output, "\r\n1-1.3 (/sim/hidraw2, 1209:0002): upload succeeded\r\n")) << upload.output;
    EXPECT_EQ(CountStartingWith(VisibleLines(upload.output), "  reading"), 1u) << Joined(VisibleLines(upload.output));

    // --quiet: no progress at all; the result line and the notice stay.
    TerminalRun quiet = RunInTerminal({"--config", cli.Config(), "download", "fw.bin", "--quiet"}, cli.Cwd(), false);
    EXPECT_EQ(quiet.status, 0);
    EXPECT_FALSE(Has(quiet.output, "writing")) << quiet.output;
    EXPECT_FALSE(Has(quiet.output, "\x1b[")) << quiet.output;
}

TEST(TerminalTest, NoBarWhenStandardErrorIsNotATerminal) {
    CliDir cli;
    cli.WriteConfig({"Kind=HidPatch\nTransferLatencyUs=1000\n"});
    cli.Dir().Write("cwd/fw.bin", std::vector<uint8_t>(64 * 1024, 0x5A));
    zel::test::ProcessResult result = cli.Run({"download", "fw.bin"});
    EXPECT_EQ(result.code, 0);
    EXPECT_FALSE(Has(result.err, "\r") || Has(result.err, "\x1b[") || Has(result.err, "writing")) << result.err;
}

// Ctrl-C typed at the terminal while the program is held on its first line
// of output: once let go, it stops before anything is written, asks the
// device back into normal mode and ends with 130; the flash file stays
// unwritten because the flash did not change.
TEST(TerminalTest, CtrlCStopsTheUpdateWithStatus130) {
    CliDir cli;
    cli.WriteConfig({"Kind=HidPatch\n"});
    cli.Dir().Write("cwd/fw.bin", std::vector<uint8_t>(64 * 1024, 0x5A));
    TerminalRun run = RunInTerminal({"--config", cli.Config(), "download", "fw.bin"}, cli.Cwd(), true,
                                    [](pid_t child, int master) {
                                        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
                                        while (!WritingToStandardError(child) && std::chrono::steady_clock::now() < deadline)
                                            std::this_thread::sleep_for(std::chrono::milliseconds(5));
                                        const char ctrlC = 0x03;
                                        ASSERT_EQ(write(master, &ctrlC, 1), 1);
                                        std::this_thread::sleep_for(std::chrono::milliseconds(50));
                                        ResumeOutput(master);
                                    });
    EXPECT_EQ(run.status, 130) << run.output;
    // The stop's message starts a line of its own and says how to finish.
    EXPECT_EQ(CountStartingWith(VisibleLines(run.output),
                                "zel-fwtool: download interrupted; the image flag was not committed and the device "
                                "was asked back into normal mode; to finish the update, run the same download "
                                "again, or zel-fwtool resume"),
              1u)
        << run.output;
    EXPECT_EQ(CountStartingWith(VisibleLines(run.output), "  returning to normal mode"), 1u) << run.output;
    EXPECT_FALSE(Has(run.output, "  writing")) << run.output;
    EXPECT_FALSE(cli.Dir().Exists(CliDir::FlashFile(1)));
}

// Stopping a run at a safe point, whatever asks for it: Ctrl-C at the
// terminal (for download --all it reaches only the parent, which passes one
// stop request on to each worker), or the terminal going away (SIGHUP). The
// simulated clock follows the wall clock (RealTime=1), so that the stop
// lands while the flash is being written or read.

enum class Stop { CtrlC, HangUp };

constexpr uint8_t kProgramFlag = 0x88;       // the flag is committed with it
constexpr uint8_t kDownloadHeader = 0x87;
constexpr uint8_t kGotoNormalMode = 0x8A;
constexpr uint8_t kGetSubVersion = 0x03;     // answered in normal mode only
constexpr uint32_t kFlag = 0x3000;

// Reads the terminal until every part has appeared, or it closes.
void ReadUntil(int master, std::string& output, const std::vector<std::string>& parts) {
    auto seen = [&] {
        for (const std::string& part : parts)
            if (!Has(output, part)) return false;
        return true;
    };
    char buffer[4096];
    for (ssize_t n; !seen() && (n = read(master, buffer, sizeof(buffer))) > 0;)
        output.append(buffer, static_cast<size_t>(n));
}

// Runs the program on a new pseudo-terminal, stops it once the output shows
// every part of `waitFor`, and collects the rest of what it prints (nothing
// after a hang-up: the terminal is gone).
TerminalRun RunAndStop(const std::string& program, const std::vector<std::string>& args, const std::string& cwd,
                       const std::vector<std::string>& waitFor, Stop stop) {
    int master = -1;
    pid_t child = forkpty(&master, nullptr, nullptr, nullptr);
    if (child == 0) {
        if (chdir(cwd.c_str()) != 0) _exit(127);
        std::vector<char*> argv{const_cast<char*>(program.c_str())};
        for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    TerminalRun run;
    if (child < 0) return run;
    ReadUntil(master, run.output, waitFor);
    if (stop == Stop::CtrlC) {
        const char ctrlC = 0x03;
        EXPECT_EQ(write(master, &ctrlC, 1), 1);
        ReadUntil(master, run.output, {"\x01never printed"});
    }
    close(master);
    int status = 0;
    waitpid(child, &status, 0);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
    return run;
}

// What a stop at a safe point leaves on the wire and in the flash: the flag
// never committed, and after the last block written the device asked back
// into normal mode, where it answered.
void ExpectStoppedSafely(const std::vector<LoggedReport>& log, const std::vector<uint8_t>& flash) {
    ASSERT_FALSE(log.empty());
    size_t lastWrite = 0;
    for (size_t i = 0; i < log.size(); ++i) {
        EXPECT_FALSE(log[i].IsRequest(kProgramFlag)) << "the flag was committed at report " << i;
        if (log[i].IsRequest(kDownloadHeader)) lastWrite = i;
    }
    size_t back = lastWrite;
    while (back < log.size() && !log[back].IsRequest(kGotoNormalMode)) ++back;
    ASSERT_LT(back, log.size()) << "never asked back into normal mode after the last write";
    bool answered = false;
    for (size_t i = back; i < log.size(); ++i)
        answered = answered || (log[i].direction == "GetInput" && log[i].ok && log[i].Code() == kGetSubVersion);
    EXPECT_TRUE(answered) << "no answer in normal mode after the switch back";
    if (flash.size() > kFlag + 1) {
        EXPECT_FALSE(flash[kFlag] == 0xAA && flash[kFlag + 1] == 0xAA);
    }
}

std::vector<uint8_t> FlaggedImage() {
    std::vector<uint8_t> image(64 * 1024, 0x5A);
    image[kFlag] = image[kFlag + 1] = 0xAA;
    return image;
}

// The simulator lines of a device that can be watched and whose reports are
// logged.
std::string WatchedDevice(size_t index) {
    return "Kind=HidPatch\nRealTime=1\nTransferLatencyUs=1000\nReportLog=dev" + std::to_string(index) + ".log\n";
}

TEST(TerminalTest, StopsLandAtASafePoint) {
    struct Case {
        const char* what;
        size_t devices;
        std::vector<std::string> args;
        std::vector<std::string> waitFor;
        Stop stop;
        int status;
        std::string said;  // empty: nothing can be read after a hang-up
    };
    const Case cases[] = {
        {"Ctrl-C during download --all: every worker stops", 2, {"download", "fw.bin", "--all", "--no-skip"},
         {"1-1.3: writing\r\n", "1-1.4: writing\r\n"}, Stop::CtrlC, 130,
         "\r\nzel-fwtool: download interrupted; to finish the update, run the same download again, or "
         "zel-fwtool resume\r\n"},
        {"the terminal hangs up during a download", 1, {"download", "fw.bin", "--no-skip"}, {"  writing ["},
         Stop::HangUp, 130, ""},
        {"Ctrl-C during a download", 1, {"download", "fw.bin", "--no-skip"}, {"  writing ["}, Stop::CtrlC, 130,
         "\r\nzel-fwtool: download interrupted; the image flag was not committed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CliDir cli;
        std::vector<std::string> devices;
        for (size_t i = 1; i <= c.devices; ++i) devices.push_back(WatchedDevice(i));
        cli.WriteConfig(devices);
        cli.Dir().Write("cwd/fw.bin", FlaggedImage());
        std::vector<std::string> args{"--config", cli.Config()};
        args.insert(args.end(), c.args.begin(), c.args.end());
        TerminalRun run = RunAndStop(ZEL_CLI_PATH, args, cli.Cwd(), c.waitFor, c.stop);
        EXPECT_EQ(run.status, c.status) << run.output;
        EXPECT_TRUE(Has(run.output, c.said)) << run.output;
        if (c.devices > 1) {
            EXPECT_TRUE(Has(run.output, "1-1.3   interrupted")) << run.output;
            EXPECT_TRUE(Has(run.output, "1-1.4   interrupted")) << run.output;
        }
        for (size_t i = 1; i <= c.devices; ++i) {
            SCOPED_TRACE("device " + std::to_string(i));
            ExpectStoppedSafely(zel::test::ReadReportLog(cli.Dir().File("dev" + std::to_string(i) + ".log")),
                                cli.Dir().Read(CliDir::FlashFile(i)));
        }
    }
}

// ZelFwTool stops the same way; its outcome is a failed download.
TEST(TerminalTest, ZelFwToolStopsAtASafePointAndFails) {
    zel::test::ToolDir tool;
    tool.WriteConfig(WatchedDevice(1));
    ASSERT_EQ(tool.WriteFlashTable(zel::test::kFlashTableText).code, 0);
    tool.Dir().Write("fw.bin", FlaggedImage());
    std::filesystem::create_directories(tool.Dir().File("cwd"));
    TerminalRun run = RunAndStop(tool.Dir().File("ZelFwTool"), {"-df", "fw.bin"}, tool.Dir().File("cwd"),
                                 {"start downloading ...\r\n"}, Stop::CtrlC);
    EXPECT_EQ(run.status, 251) << run.output;  // -5
    EXPECT_TRUE(Has(run.output, "download firmware failed!\r\n")) << run.output;
    EXPECT_TRUE(Has(run.output, "ZelFwTool: stopped by a signal")) << run.output;
    ExpectStoppedSafely(zel::test::ReadReportLog(tool.Dir().File("dev1.log")), tool.Dir().Read(zel::test::kFlashFile));
}

// A Ctrl-C during an upload leaves the file that was there as it was, and
// no unfinished file beside it.
TEST(TerminalTest, CtrlCDuringAnUploadKeepsTheFile) {
    CliDir cli;
    cli.WriteConfig({WatchedDevice(1)});
    const std::string before = "the backup of last week";
    cli.Dir().Write("cwd/backup.bin", before);
    TerminalRun run = RunAndStop(ZEL_CLI_PATH, {"--config", cli.Config(), "upload", "backup.bin", "--force"},
                                 cli.Cwd(), {"  reading ["}, Stop::CtrlC);
    EXPECT_EQ(run.status, 130) << run.output;
    EXPECT_EQ(CountStartingWith(VisibleLines(run.output), "zel-fwtool: upload interrupted"), 1u) << run.output;
    std::vector<uint8_t> kept = cli.Dir().Read("cwd/backup.bin");
    EXPECT_EQ(std::string(kept.begin(), kept.end()), before);
    std::vector<std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator(cli.Cwd())) files.push_back(entry.path().filename());
    EXPECT_EQ(files, std::vector<std::string>{"backup.bin"});
}

}  // namespace
