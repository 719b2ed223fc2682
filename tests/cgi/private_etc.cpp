// Runs a program with a directory of the caller's choice mounted over
// /opt/tethra/etc, in a mount namespace of its own, so that tests can run the
// shipped tethra.cgi with its fixed paths without touching the real /opt.
//
//   tethra_cgi_private_etc [--stdin FILE] DIR PROGRAM [ARGUMENT...]
//
// PROGRAM is run with exec, in this process, with PROGRAM as its argv[0].

#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace {

const char* const ETC_PATH = "/opt/tethra/etc";

[[noreturn]] void fail(const std::string& what) {
    fprintf(stderr, "tethra_cgi_private_etc: %s: %s\n", what.c_str(), strerror(errno));
    exit(125);
}

bool isDirectory(const char* path) {
    struct stat info;
    return stat(path, &info) == 0 && S_ISDIR(info.st_mode);
}

bool writeText(const char* path, const std::string& text) {
    const int fd = open(path, O_WRONLY);
    if (fd < 0) {
        return false;
    }
    const bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    return ok;
}

// As root a mount namespace is enough; otherwise a user namespace in which
// the caller is root.
void enterNamespace() {
    if (unshare(CLONE_NEWNS) == 0) {
        return;
    }
    const uid_t uid = getuid();
    const gid_t gid = getgid();
    if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) {
        fail("unshare");
    }
    if (!writeText("/proc/self/setgroups", "deny") ||
        !writeText("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1\n") ||
        !writeText("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1\n")) {
        fail("user namespace map");
    }
}

// The mount point must exist. Rather than create directories in the real
// /opt, an empty tmpfs goes over the deepest ancestor that exists, inside
// this namespace only.
void prepareMountPoint() {
    if (isDirectory(ETC_PATH)) {
        return;
    }
    const char* const ancestors[] = {"/opt/tethra", "/opt"};
    for (const char* ancestor : ancestors) {
        if (isDirectory(ancestor)) {
            if (mount("tmpfs", ancestor, "tmpfs", 0, "mode=0755") != 0) {
                fail(std::string("tmpfs on ") + ancestor);
            }
            break;
        }
    }
    mkdir("/opt/tethra", 0755);
    if (mkdir(ETC_PATH, 0755) != 0 && errno != EEXIST) {
        fail(std::string("mkdir ") + ETC_PATH);
    }
}

}  // namespace

int main(int argc, char* argv[]) {
    int next = 1;
    const char* input = nullptr;
    if (next + 1 < argc && strcmp(argv[next], "--stdin") == 0) {
        input = argv[next + 1];
        next += 2;
    }
    if (argc - next < 2) {
        fprintf(stderr, "usage: %s [--stdin FILE] DIR PROGRAM [ARGUMENT...]\n", argv[0]);
        return 2;
    }
    char* directory = realpath(argv[next], nullptr);
    if (!directory) {
        fail(argv[next]);
    }
    enterNamespace();
    // Nothing done here may leak back to the parent namespace.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        fail("make / private");
    }
    prepareMountPoint();
    if (mount(directory, ETC_PATH, nullptr, MS_BIND, nullptr) != 0) {
        fail(std::string("bind ") + directory);
    }
    free(directory);
    if (input) {
        const int fd = open(input, O_RDONLY);
        if (fd < 0 || dup2(fd, STDIN_FILENO) < 0) {
            fail(input);
        }
        close(fd);
    }
    execv(argv[next + 1], argv + next + 1);
    fail(std::string("exec ") + argv[next + 1]);
}
