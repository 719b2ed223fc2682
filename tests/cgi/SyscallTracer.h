#pragma once

// Runs a program under ptrace and stops it at the entry and the exit of every
// system call, so that a test can see what the program does to the file
// system, step by step, and kill it at any step. Only the started process is
// traced, not the children it starts in turn.

#include <stdint.h>
#include <sys/types.h>

#include <string>
#include <vector>

namespace cgitest {

struct SystemCall {
    bool entry = true;  // false: the exit, with `result`
    long number = -1;
    uint64_t args[6] = {};
    int64_t result = 0;
};

class SyscallTracer {
  public:
    // Starts `argv` with `env` (NAME=value) added to the environment, standard
    // input from `inputPath` and standard output and error into `outputPath`.
    SyscallTracer(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                  const std::string& inputPath, const std::string& outputPath);
    ~SyscallTracer();
    SyscallTracer(const SyscallTracer&) = delete;
    SyscallTracer& operator=(const SyscallTracer&) = delete;

    pid_t pid() const { return child; }
    // Runs to the next entry or exit of a system call; false when the process
    // ended instead (see status()).
    bool next(SystemCall& call);
    // Kills the process where it stands. Stopped at an entry, the call is not
    // carried out.
    void kill();
    // The text at `address` in the process (a path argument, say).
    std::string readString(uint64_t address) const;
    // Exit status, 128+signal, or -1 while it runs.
    int status() const { return exitStatus; }

  private:
    void resume(int signal);
    void ended(int raw);

    pid_t child = -1;
    int exitStatus = -1;
};

}  // namespace cgitest
