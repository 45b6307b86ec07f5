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

namespace {

using zel::test::CliDir;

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
    for (const char* phase : {"  entering DFU mode\r\n", "  writing\r\n", "  verifying\r\n",
                              "  committing the image flag\r\n", "  returning to normal mode\r\n"})
        EXPECT_TRUE(Has(run.output, phase)) << phase;
    EXPECT_TRUE(Has(run.output, "1-1.3 (/sim/hidraw2, 1209:0002): download succeeded"));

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
    EXPECT_TRUE(Has(run.output, "zel-fwtool: download interrupted; the image flag was not committed and the device "
                                "was asked back into normal mode"))
        << run.output;
    EXPECT_TRUE(Has(run.output, "  returning to normal mode\r\n")) << run.output;
    EXPECT_FALSE(Has(run.output, "  writing")) << run.output;
    EXPECT_FALSE(cli.Dir().Exists(CliDir::FlashFile(1)));
}

}  // namespace
