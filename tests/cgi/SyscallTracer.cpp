/*
 * Forks a child that asks to be traced, redirects its standard streams and execs the program with
 * a merged environment. The constructor then waits for the stop after the exec and sets the trace
 * options. next() resumes the child to each system-call stop, filling a SystemCall at the entry
 * and adding the result at the exit, and passes other signals on to the child. kill() and the
 * destructor end and reap the child. ended() records the status and clears child, which next() and
 * kill() check first.
 */
#include "SyscallTracer.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

extern char** environ;

namespace cgitest {

namespace {

// The stop signal of a system-call stop once PTRACE_O_TRACESYSGOOD is set.
const int SYSCALL_STOP = SIGTRAP | 0x80;

// Reads errno when it is called, so it must run before anything else can change errno; the
// constructor's failure path builds its message before calling kill() for that reason.
std::string errorText(const std::string& what) {
    return "SyscallTracer: " + what + ": " + strerror(errno);
}

// __WALL lets waitpid report the traced child whatever kind of child it is; the loop repeats waits
// cut short by a signal.
pid_t waitFor(pid_t pid, int* raw) {
    pid_t done;
    do {
        done = waitpid(pid, raw, __WALL);
    } while (done < 0 && errno == EINTR);
    return done;
}

}  // namespace

SyscallTracer::SyscallTracer(const std::vector<std::string>& argv,
                             const std::vector<std::string>& env, const std::string& inputPath,
                             const std::string& outputPath) {
    // Everything the child needs is made before the fork.
    std::vector<char*> args;
    // The char pointers point into argv and env, which the caller keeps alive through the fork and
    // the exec.
    for (const std::string& a : argv) {
        args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);
    // The given variables replace inherited ones of the same name: a program
    // reading its environment takes the first of two equal names.
    const auto overridden = [&env](const char* entry) {
        const char* equals = strchr(entry, '=');
        // length includes the '=', so "PATH=x" overrides "PATH=y" but not "PATHX=y"; an inherited
        // entry without '=' is never overridden.
        const std::size_t length = equals ? static_cast<std::size_t>(equals - entry) + 1 : 0;
        for (const std::string& e : env) {
            if (length > 0 && e.compare(0, length, entry, length) == 0) {
                return true;
            }
        }
        return false;
    };
    std::vector<char*> envp;
    for (char** e = environ; *e; ++e) {
        if (!overridden(*e)) {
            envp.push_back(*e);
        }
    }
    for (const std::string& e : env) {
        envp.push_back(const_cast<char*>(e.c_str()));
    }
    envp.push_back(nullptr);
    // O_CLOEXEC keeps these descriptors out of the exec'd program; only their dup2 copies on 0, 1
    // and 2 survive the exec.
    const int input = open(inputPath.c_str(), O_RDONLY | O_CLOEXEC);
    const int output = open(outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (input < 0 || output < 0) {
        throw std::runtime_error(errorText("open " + inputPath + " or " + outputPath));
    }

    child = fork();
    if (child == 0) {
        // A child that exits here never execs, so no exec stop reaches the parent. The
        // constructor's wait then sees an exit and throws.
        if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0 || dup2(input, 0) < 0 ||
            dup2(output, 1) < 0 || dup2(output, 2) < 0) {
            _exit(126);
        }
        execve(args[0], args.data(), envp.data());
        _exit(127);
    }
    // The parent's copies are closed whatever fork returned, before any failure is reported.
    close(input);
    close(output);
    if (child < 0) {
        throw std::runtime_error(errorText("fork"));
    }
    // The child stops with SIGTRAP after its exec; next() resumes it without
    // that signal.
    int raw = 0;
    // PTRACE_TRACEME makes the exec stop the child with SIGTRAP. Any other outcome records a
    // status through ended() and clears child before the throw.
    if (waitFor(child, &raw) != child || !WIFSTOPPED(raw)) {
        ended(raw);
        throw std::runtime_error("SyscallTracer: " + argv[0] + " did not start under ptrace");
    }
    // EXITKILL: a tracer that dies takes the process with it.
    const long options = PTRACE_O_TRACESYSGOOD | PTRACE_O_TRACEEXEC | PTRACE_O_EXITKILL;
    // TRACESYSGOOD sets bit 0x80 in the stop signal of system-call stops, which next() uses to
    // tell them from real SIGTRAPs. TRACEEXEC turns later execs into events rather than plain
    // SIGTRAP stops.
    if (ptrace(PTRACE_SETOPTIONS, child, nullptr, options) != 0) {
        const std::string message = errorText("PTRACE_SETOPTIONS");
        // A constructor that throws runs no destructor, so the child is killed here so that it
        // does not outlive the object.
        kill();
        throw std::runtime_error(message);
    }
}

SyscallTracer::~SyscallTracer() {
    kill();
}

void SyscallTracer::resume(int signal) {
    // The given signal is delivered to the child as it resumes; 0 delivers none.
    if (ptrace(PTRACE_SYSCALL, child, nullptr, signal) != 0) {
        throw std::runtime_error(errorText("PTRACE_SYSCALL"));
    }
}

void SyscallTracer::ended(int raw) {
    // A death by signal maps to 128 plus its number: SIGKILL (9) gives 137.
    exitStatus = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
    child = -1;
}

bool SyscallTracer::next(SystemCall& call) {
    if (child <= 0) {
        return false;
    }
    // signal carries a signal stop into the next resume only and is reset right after, so each
    // signal is delivered once.
    int signal = 0;
    while (true) {
        resume(signal);
        signal = 0;
        int raw = 0;
        if (waitFor(child, &raw) != child) {
            throw std::runtime_error(errorText("waitpid"));
        }
        if (WIFEXITED(raw) || WIFSIGNALED(raw)) {
            ended(raw);
            return false;
        }
        const int stopSignal = WSTOPSIG(raw);
        if (stopSignal == SYSCALL_STOP) {
            __ptrace_syscall_info info = {};
            // A result of zero or less is taken as failure to read the call's details.
            if (ptrace(PTRACE_GET_SYSCALL_INFO, child, sizeof info, &info) <= 0) {
                throw std::runtime_error(errorText("PTRACE_GET_SYSCALL_INFO"));
            }
            if (info.op == PTRACE_SYSCALL_INFO_ENTRY) {
                // An entry starts from a fresh SystemCall, so entry is true and result is 0 until
                // the matching exit.
                call = SystemCall();
                call.number = static_cast<long>(info.entry.nr);
                // All six argument registers are copied, whatever the call's own number of
                // arguments.
                for (int i = 0; i < 6; ++i) {
                    call.args[i] = info.entry.args[i];
                }
                return true;
            }
            if (info.op == PTRACE_SYSCALL_INFO_EXIT) {
                // The number and arguments stay those of the entry.
                call.entry = false;
                call.result = info.exit.rval;
                return true;
            }
        } else if ((raw >> 16) == 0 && stopSignal != SIGTRAP) {
            // A signal on its way to the process: deliver it.
            signal = stopSignal;
        }
        // Exec events and the first SIGTRAP after the exec: carry on.
    }
}

void SyscallTracer::kill() {
    // Nothing to do once the process has ended or was never started.
    if (child <= 0) {
        return;
    }
    ::kill(child, SIGKILL);
    int raw = 0;
    // Waits for the exit itself and passes over stops reported before SIGKILL takes effect. If
    // waitpid fails, child is still cleared but the status is left as it was.
    while (waitFor(child, &raw) == child) {
        if (WIFEXITED(raw) || WIFSIGNALED(raw)) {
            ended(raw);
            return;
        }
    }
    child = -1;
}

std::string SyscallTracer::readString(uint64_t address) const {
    // Reads the child's memory through /proc/<pid>/mem; if that file cannot be opened the result
    // is empty.
    const std::string memPath = "/proc/" + std::to_string(child) + "/mem";
    const int fd = open(memPath.c_str(), O_RDONLY | O_CLOEXEC);
    std::string text;
    if (fd < 0) {
        return text;
    }
    const size_t limit = 4096;
    char c = 0;
    // Reads one byte per pread up to the first NUL or 4096 bytes, so a string that runs into
    // unreadable memory gives what could be read before it.
    while (text.size() < limit &&
           pread(fd, &c, 1, static_cast<off_t>(address + text.size())) == 1 && c != '\0') {
        text.push_back(c);
    }
    close(fd);
    return text;
}

}  // namespace cgitest
