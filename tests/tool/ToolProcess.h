// Runs a program as a child process and collects its standard output, its
// standard error, what it writes to descriptor 3 (when asked for) and its
// exit status (taken as signed 8-bit, as a shell or launcher reads it).
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

namespace zel::test {

struct ProcessResult {
    int code = -1000;  // -1000: the program did not end normally
    std::string out;
    std::string err;
    std::string fd3;  // with ProcessOptions::captureFd3
    int status = 0;   // the exit status as 0..255
    double seconds = 0;
};

// Descriptor 3 of the program when it is not captured.
enum class Descriptor3 { Inherited, Closed, DevNull };

struct ProcessOptions {
    bool captureFd3 = false;
    // NAME=VALUE entries added to the environment; NAME= alone removes NAME.
    std::vector<std::string> environment;
    Descriptor3 fd3 = Descriptor3::Inherited;
};

namespace detail {

inline void ReadAll(std::vector<int> fds, std::vector<std::string*> into) {
    while (!fds.empty()) {
        std::vector<pollfd> waits;
        for (int fd : fds) waits.push_back({fd, POLLIN, 0});
        if (poll(waits.data(), waits.size(), -1) < 0) continue;
        for (size_t i = waits.size(); i-- > 0;) {
            if (waits[i].revents == 0) continue;
            char buffer[4096];
            ssize_t n = read(fds[i], buffer, sizeof(buffer));
            if (n > 0) {
                into[i]->append(buffer, static_cast<size_t>(n));
                continue;
            }
            close(fds[i]);
            fds.erase(fds.begin() + static_cast<std::ptrdiff_t>(i));
            into.erase(into.begin() + static_cast<std::ptrdiff_t>(i));
        }
    }
}

inline void SetEnvironment(const std::vector<std::string>& entries) {
    for (const std::string& entry : entries) {
        size_t equals = entry.find('=');
        std::string name = entry.substr(0, equals);
        if (equals + 1 == entry.size())
            unsetenv(name.c_str());
        else
            setenv(name.c_str(), entry.substr(equals + 1).c_str(), 1);
    }
}

}  // namespace detail

inline ProcessResult RunProcess(const std::string& program, const std::vector<std::string>& args,
                                const std::string& workDir, const ProcessOptions& options = {}) {
    auto start = std::chrono::steady_clock::now();
    int outFds[2], errFds[2], extraFds[2] = {-1, -1};
    if (pipe(outFds) != 0 || pipe(errFds) != 0) return {};
    if (options.captureFd3 && pipe(extraFds) != 0) return {};
    pid_t child = fork();
    if (child == 0) {
        dup2(outFds[1], STDOUT_FILENO);
        dup2(errFds[1], STDERR_FILENO);
        for (int fd : {outFds[0], outFds[1], errFds[0], errFds[1], extraFds[0]})
            if (fd >= 0 && fd != extraFds[1]) close(fd);
        if (options.captureFd3 && extraFds[1] != 3) {
            dup2(extraFds[1], 3);
            close(extraFds[1]);
        }
        if (!options.captureFd3 && options.fd3 == Descriptor3::Closed) close(3);
        if (!options.captureFd3 && options.fd3 == Descriptor3::DevNull) {
            int null = open("/dev/null", O_WRONLY);
            if (null != 3) {
                dup2(null, 3);
                close(null);
            }
        }
        // What the programs keep between runs (history, records) never goes
        // into the home of whoever runs the tests: ctest names a folder of the
        // build tree; a test binary run by hand gets one in /tmp.
        if (std::getenv("XDG_STATE_HOME") == nullptr) setenv("XDG_STATE_HOME", "/tmp/zel-test-state", 1);
        detail::SetEnvironment(options.environment);
        if (chdir(workDir.c_str()) != 0) _exit(127);
        std::vector<char*> argv{const_cast<char*>(program.c_str())};
        for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    close(outFds[1]);
    close(errFds[1]);
    ProcessResult result;
    std::vector<int> fds{outFds[0], errFds[0]};
    std::vector<std::string*> into{&result.out, &result.err};
    if (options.captureFd3) {
        close(extraFds[1]);
        fds.push_back(extraFds[0]);
        into.push_back(&result.fd3);
    }
    detail::ReadAll(fds, into);
    int status = 0;
    waitpid(child, &status, 0);
    if (WIFEXITED(status)) {
        result.status = WEXITSTATUS(status);
        result.code = static_cast<int8_t>(WEXITSTATUS(status));
    }
    result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return result;
}

}  // namespace zel::test
