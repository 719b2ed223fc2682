/*
 * Starts and stops the benchmark's child processes and reads what /proc reports about them.
 * ChildProcess forks and execs a program with its standard output on a pipe; waitForLine polls
 * that pipe into a growing buffer, and stop sends SIGTERM, then SIGKILL after five seconds, and is
 * also run by the destructor. The free functions parse /proc files for CPU time and resident
 * memory, take a decimal number out of text, and let the kernel choose an unused loopback TCP
 * port.
 */
#include "BenchProcess.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace bench {

using Clock = std::chrono::steady_clock;

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::string& errFile) {
    int fds[2];
    // Both ends are close-on-exec; the copy made by dup2 onto standard output is not, so the child
    // keeps it while the original descriptors close at exec.
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    // The pointers refer into `argv`'s strings, which outlive the execv call.
    std::vector<char*> args;
    for (const auto& a : argv) {
        args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);
    child = ::fork();
    if (child < 0) {
        throw std::runtime_error("fork failed");
    }
    if (child == 0) {
        // Ends with the benchmark, also when that is interrupted.
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        ::dup2(fds[1], STDOUT_FILENO);
        // If the file cannot be opened, the child keeps the benchmark's standard error.
        const int err = ::open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (err >= 0) {
            ::dup2(err, STDERR_FILENO);
        }
        const int null = ::open("/dev/null", O_RDONLY);
        if (null >= 0) {
            ::dup2(null, STDIN_FILENO);
        }
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    ::close(fds[1]);
    // With the write end closed in this process, read returns 0 once every holder of the child's
    // standard output has exited.
    outFd = fds[0];
}

ChildProcess::~ChildProcess() {
    stop();
    if (outFd >= 0) {
        ::close(outFd);
    }
}

bool ChildProcess::waitForLine(const std::string& line, std::chrono::milliseconds wait) {
    const auto deadline = Clock::now() + wait;
    for (;;) {
        // A match can also be the tail of a longer line, such as "not ready" for "ready".
        if (out.find(line + "\n") != std::string::npos) {
            return true;
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            return false;
        }
        pollfd p{outFd, POLLIN, 0};
        // A timeout or an interrupted poll goes back to the deadline check.
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
            continue;
        }
        char buffer[512];
        const ssize_t n = ::read(outFd, buffer, sizeof buffer);
        if (n <= 0) {
            // End of file or a read error: only what is already buffered can still match.
            return out.find(line + "\n") != std::string::npos;  // the child is gone
        }
        out.append(buffer, static_cast<std::size_t>(n));
    }
}

bool ChildProcess::running() {
    // waitPid with WNOHANG returns 0 only while the child is still alive; it reaps an exited
    // child, so later calls return false.
    return child > 0 && ::waitpid(child, nullptr, WNOHANG) == 0;
}

void ChildProcess::stop() {
    if (child <= 0) {
        return;
    }
    ::kill(child, SIGTERM);
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    while (::waitpid(child, nullptr, WNOHANG) == 0) {
        if (Clock::now() > deadline) {
            ::kill(child, SIGKILL);
            ::waitpid(child, nullptr, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Marking the child gone makes a later stop, such as the destructor's, do nothing.
    child = -1;
}

double cpuSeconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The command name is in parentheses and may hold spaces: count fields
    // from the last ')'. utime and stime are fields 14 and 15.
    const auto close = text.rfind(')');
    if (close == std::string::npos) {
        throw std::runtime_error("cannot read /proc/" + std::to_string(pid) + "/stat");
    }
    // Skipping ") " makes the first field read field 3, so the loop counter matches the field
    // numbers.
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    unsigned long long utime = 0;
    unsigned long long stime = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14) {
            utime = std::stoull(field);
        } else if (i == 15) {
            stime = std::stoull(field);
        }
    }
    // Clock ticks become seconds: 250 ticks at 100 ticks a second give 2.5.
    return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

long residentKiB(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("VmRSS:", 0) == 0) {
            // strtol skips the spaces after the label and stops at " kB".
            return std::strtol(line.c_str() + 6, nullptr, 10);
        }
    }
    return -1;
}

long numberAfter(const std::string& text, const std::string& prefix) {
    const auto at = text.find(prefix);
    if (at == std::string::npos) {
        return -1;
    }
    const auto start = at + prefix.size();
    const auto end = text.find_first_not_of("0123456789", start);
    const std::string digits = text.substr(start, end - start);
    return digits.empty() ? -1 : std::stol(digits);
}

uint16_t freeTcpPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The port was left zero, so bind lets the kernel choose one and getsockname reads it back.
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        if (fd >= 0) {
            ::close(fd);
        }
        throw std::runtime_error("no free TCP port");
    }
    ::close(fd);
    return ntohs(address.sin_port);
}

}  // namespace bench
