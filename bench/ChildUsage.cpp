/*
 * RunMeasured forks and execs this binary with kMeasureChildFlag. That fresh process runs
 * MeasureChildMain, which forks and execs the program, waits on it with wait4 and prints one
 * kUsageFormat line. RunMeasured reads that line back through a pipe and parses it with the same
 * format.
 */
#include "ChildUsage.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <limits.h>

namespace zel::bench {

namespace {

constexpr char kUsageFormat[] = "ran=%d exit=%d maxrss=%ld cpu_us=%lld wall_us=%lld\n";
constexpr int kExecFailed = 127;

std::string SelfPath() {
    char path[PATH_MAX];
    ssize_t length = readlink("/proc/self/exe", path, sizeof(path) - 1);
    if (length <= 0) return {};
    return std::string(path, static_cast<size_t>(length));
}

long long Microseconds(const timeval& time) { return static_cast<long long>(time.tv_sec) * 1000000 + time.tv_usec; }

std::vector<char*> ArgvOf(std::vector<std::string>& words) {
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    return argv;
}

void SilenceOutput() {
    // The copies that dup2 makes do not carry O_CLOEXEC, so the program keeps /dev/null as stdout
    // and stderr while the original descriptor closes at exec; if open fails, output is left as it
    // was.
    int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null < 0) return;
    dup2(null, STDOUT_FILENO);
    dup2(null, STDERR_FILENO);
}

}  // namespace

std::string SelfDir() {
    std::string path = SelfPath();
    // Keeps everything up to the last '/', so /a/b/zel-bench gives /a/b/; with no '/', npos + 1
    // wraps to 0 and the result is empty.
    return path.substr(0, path.rfind('/') + 1);
}

int MeasureChildMain(int argc, char** argv) {
    if (argc < 4) return 2;
    const char* dir = argv[2];
    auto start = std::chrono::steady_clock::now();
    pid_t pid = fork();
    if (pid < 0) return 1;
    if (pid == 0) {
        if (chdir(dir) != 0) _exit(kExecFailed);
        SilenceOutput();
        execv(argv[3], argv + 3);
        _exit(kExecFailed);
    }
    int status = 0;
    rusage usage{};
    if (wait4(pid, &status, 0, &usage) != pid) return 1;
    auto wall = std::chrono::steady_clock::now() - start;
    bool exited = WIFEXITED(status);
    // An exit status of 255 reads as -1, and a run ended by a signal prints ran=0 and exit=-128.
    int code = exited ? static_cast<int8_t>(WEXITSTATUS(status)) : -128;
    std::printf(kUsageFormat, exited ? 1 : 0, code, usage.ru_maxrss,
                Microseconds(usage.ru_utime) + Microseconds(usage.ru_stime),
                static_cast<long long>(std::chrono::duration_cast<std::chrono::microseconds>(wall).count()));
    return 0;
}

ChildUsage RunMeasured(const std::string& dir, const std::string& program, const std::vector<std::string>& args) {
    ChildUsage result;
    std::vector<std::string> words = {SelfPath(), kMeasureChildFlag, dir, program};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv = ArgvOf(words);
    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0) return result;
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0) return result;
    if (pid == 0) {
        dup2(pipeFds[1], STDOUT_FILENO);
        execv(argv[0], argv.data());
        _exit(kExecFailed);
    }
    // The parent's copy of the write end is closed so that read can see end of file once the child
    // side closes its copies.
    close(pipeFds[1]);
    std::string line;
    char buffer[256];
    for (ssize_t got; (got = read(pipeFds[0], buffer, sizeof(buffer))) > 0;) line.append(buffer, static_cast<size_t>(got));
    close(pipeFds[0]);
    int status = 0;
    waitpid(pid, &status, 0);

    int ran = 0;
    long long cpuUs = 0;
    long long wallUs = 0;
    // If fewer than five fields parse, as when the middle process failed before printing, ran
    // stays false.
    if (std::sscanf(line.c_str(), kUsageFormat, &ran, &result.exitCode, &result.maxRssKiB, &cpuUs, &wallUs) != 5)
        return result;
    result.ran = ran == 1;
    result.cpuMs = static_cast<double>(cpuUs) / 1000.0;
    result.wallMs = static_cast<double>(wallUs) / 1000.0;
    return result;
}

}  // namespace zel::bench
