// The settings file under concurrent saves, saves killed at every system
// call, and temporary files left behind by killed saves. The built tethra.cgi
// runs as set.cgi with a private directory over /opt/tethra/etc.

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>

#include "CgiProgram.h"
#include "SyscallTracer.h"

namespace {

using cgitest::CgiProgram;
using cgitest::SyscallTracer;
using cgitest::SystemCall;
using testsupport::readFile;

const char* const STORED =
    "TETHRA_LOG_LEVEL=2\n"
    "TETHRA_ACCEPT_ANYHOST=1\n"
    "TETHRA_LISTEN=9901\n"
    "TETHRA_AUTHTOKEN=0011223344556677\n";

const char* const SAVED_MESSAGE =
    "The settings has been saved and the user-module has been restarted.";
const char* const NOT_SAVED_MESSAGE = "The settings could not be saved.";

// The paths as the program sees them.
const std::string PROGRAM_ETC = "/opt/tethra/etc";
const std::string PROGRAM_SETTINGS = PROGRAM_ETC + "/settings";

struct Form {
    std::string anyhost;
    std::string port;
    std::string token;

    std::string body() const {
        return "theme=vendri_v2&TETHRA_ACCEPT_ANYHOST=" + anyhost + "&TETHRA_LISTEN=" + port +
               "&TETHRA_AUTHTOKEN=" + token;
    }
    // The file a save of this form makes from STORED, or from any file with
    // the same keys: untouched entries first, the saved keys in form order.
    std::string file() const {
        return "TETHRA_LOG_LEVEL=2\nTETHRA_ACCEPT_ANYHOST=" + anyhost + "\nTETHRA_LISTEN=" + port +
               "\nTETHRA_AUTHTOKEN=" + token + "\n";
    }
};

std::vector<std::string> postEnv(const std::string& body) {
    return {"REQUEST_METHOD=POST", "CONTENT_TYPE=application/x-www-form-urlencoded",
            "CONTENT_LENGTH=" + std::to_string(body.size()), "QUERY_STRING="};
}

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

std::set<std::string> listDirectory(const std::string& path) {
    std::set<std::string> names;
    DIR* dir = opendir(path.c_str());
    while (const dirent* entry = dir ? readdir(dir) : nullptr) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") {
            names.insert(name);
        }
    }
    if (dir) {
        closedir(dir);
    }
    return names;
}

// True once process `pid` catches signal `sig`: the program installs its
// handlers just before it reads the request.
bool catches(pid_t pid, int sig) {
    const std::string status = readFile("/proc/" + std::to_string(pid) + "/status");
    const size_t at = status.find("SigCgt:\t");
    if (at == std::string::npos) {
        return false;
    }
    const unsigned long long mask = std::stoull(status.substr(at + 8, 16), nullptr, 16);
    return (mask >> (sig - 1)) & 1u;
}

// The name a save running as `pid` writes the new file under.
std::string temporaryName(pid_t pid) {
    return "settings." + std::to_string(pid);
}

TEST(SaveReliability, ConcurrentSavesLeaveExactlyOnePostedFile) {
    CgiProgram cgi;
    cgi.writeSettings(STORED);
    const std::string set = cgi.link("set.cgi");

    // Every valid form differs from the others in all three fields, so a file
    // mixed from two saves would match none of them.
    std::vector<Form> forms;
    const Form invalid[] = {
        {"1", "0", "0123456789abcdef"},      {"1", "65536", "0123456789abcdef"},
        {"1", "5000", "0123456789abcde"},    {"2", "5000", "0123456789abcdef"},
        {"1", "5000x", "0123456789abcdef"},  {"0", "", ""},
        {"1", "70000", "0123456789abcdefg"}, {"-1", "5000", "0123456789abcdef"},
    };
    const int validCount = 16;
    for (int i = 0; i < validCount; ++i) {
        char token[17];
        snprintf(token, sizeof token, "%016x", 0x1000 + i * 0x111);
        forms.push_back(Form{std::to_string(i % 2), std::to_string(5000 + i), token});
    }
    forms.insert(forms.end(), std::begin(invalid), std::end(invalid));
    std::set<std::string> posted;
    for (int i = 0; i < validCount; ++i) {
        posted.insert(forms[i].file());
    }

    // Each save waits for its body on a FIFO, so that all of them run at once.
    std::vector<testsupport::Process> saves;
    std::vector<int> writers;
    for (size_t i = 0; i < forms.size(); ++i) {
        const std::string fifo = cgi.file("body." + std::to_string(i));
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        // Read and write: opening does not wait for the reader.
        writers.push_back(open(fifo.c_str(), O_RDWR | O_CLOEXEC));
        ASSERT_GE(writers.back(), 0);
        saves.push_back(cgi.startReading(set, postEnv(forms[i].body()), fifo));
    }
    ASSERT_TRUE(testsupport::waitUntil(
        [&] {
            for (testsupport::Process& p : saves) {
                if (!catches(p.pid(), SIGTERM)) {
                    return false;
                }
            }
            return true;
        },
        std::chrono::seconds(60)))
        << "not every save got ready";

    // Meanwhile a reader keeps reading the settings path.
    std::set<std::string> allowed = posted;
    allowed.insert(STORED);
    std::atomic<bool> stop(false);
    std::atomic<int> reads(0);
    std::string unexpected;
    std::thread reader([&] {
        while (!stop) {
            const std::string text = readFile(cgi.settingsPath());
            if (!allowed.count(text) && unexpected.empty()) {
                unexpected = text;
            }
            ++reads;
        }
    });
    for (size_t i = 0; i < forms.size(); ++i) {
        const std::string body = forms[i].body();
        EXPECT_EQ(write(writers[i], body.data(), body.size()), static_cast<ssize_t>(body.size()));
    }
    for (size_t i = 0; i < saves.size(); ++i) {
        const bool valid = static_cast<int>(i) < validCount;
        EXPECT_EQ(saves[i].wait(std::chrono::seconds(60)), 0) << forms[i].body();
        EXPECT_TRUE(contains(saves[i].out(), valid ? SAVED_MESSAGE : NOT_SAVED_MESSAGE))
            << forms[i].body();
    }
    stop = true;
    reader.join();
    for (int fd : writers) {
        close(fd);
    }

    EXPECT_EQ(unexpected, "") << "read while saving, after " << reads << " reads";
    EXPECT_GT(reads, 0);
    EXPECT_EQ(posted.count(readFile(cgi.settingsPath())), 1u) << readFile(cgi.settingsPath());
    EXPECT_EQ(listDirectory(cgi.etc()), (std::set<std::string>{"init", "settings"}));
    struct stat info;
    ASSERT_EQ(stat(cgi.settingsPath().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0640u);
}

// One run of set.cgi under the tracer. The steps of the save are the system
// calls from the first read of the request body on.
class TracedSave {
  public:
    TracedSave(const CgiProgram& cgi, const std::string& body)
        : input(cgi.file("body")),
          output(cgi.file("response")),
          argv{testsupport::programPath("TETHRA_CGI_PRIVATE_ETC", TETHRA_CGI_PRIVATE_ETC),
               cgi.etc(), cgi.link("set.cgi")},
          env(postEnv(body)) {
        testsupport::writeFile(input, body);
        // The address sanitizer's leak check at exit stops the world with
        // ptrace, which fails in a process that is traced already; the
        // untraced tests keep the check.
        const char* asan = getenv("ASAN_OPTIONS");
        env.push_back(std::string("ASAN_OPTIONS=") + (asan ? asan : "") + ":detect_leaks=0");
    }

    struct Result {
        bool killed = false;  // false: the save ran to its end
        int status = -1;      // exit status, 128+signal
        pid_t pid = -1;
        bool created = false;             // the temporary file was created
        bool renamed = false;             // it was renamed over the settings file
        std::vector<std::string> events;  // what the steps did to the files
        std::string response;
    };

    // Runs the save and kills it on entering step `killAt` (counted from 0),
    // before that call is carried out.
    Result run(size_t killAt) {
        Result result;
        SyscallTracer tracer(argv, env, input, output);
        result.pid = tracer.pid();
        const std::string temporary = PROGRAM_ETC + "/" + temporaryName(tracer.pid());
        bool inSave = false;
        size_t step = 0;
        long temporaryFd = -1;
        long directoryFd = -1;
        std::string opened;  // the path of the open call in progress
        SystemCall call;
        while (tracer.next(call)) {
            if (!call.entry) {
                if (opened == temporary) {
                    temporaryFd = call.result;
                } else if (opened == PROGRAM_ETC) {
                    directoryFd = call.result;
                }
                opened.clear();
                continue;
            }
            if (!inSave && call.number == SYS_read && call.args[0] == 0) {
                inSave = true;
            }
            if (!inSave) {
                continue;
            }
            if (step++ == killAt) {
                tracer.kill();
                result.killed = true;
                break;
            }
            const long fd = static_cast<long>(call.args[0]);
            switch (call.number) {
                case SYS_openat:
                    opened = tracer.readString(call.args[1]);
                    if (opened == temporary && (call.args[2] & O_CREAT)) {
                        result.created = true;
                        result.events.push_back("create temporary");
                    } else if (opened == PROGRAM_ETC) {
                        result.events.push_back("open directory");
                    } else if (opened.rfind(PROGRAM_ETC + "/", 0) == 0 &&
                               (call.args[2] & (O_ACCMODE | O_CREAT | O_TRUNC)) != O_RDONLY) {
                        result.events.push_back("open for writing " + opened);
                    }
                    break;
                case SYS_write:
                case SYS_pwrite64:
                case SYS_writev:
                    if (fd == temporaryFd &&
                        (result.events.empty() || result.events.back() != "write temporary")) {
                        result.events.push_back("write temporary");
                    }
                    break;
                case SYS_fsync:
                case SYS_fdatasync:
                    if (fd == temporaryFd) {
                        result.events.push_back("sync temporary");
                    } else if (fd == directoryFd) {
                        result.events.push_back("sync directory");
                    }
                    break;
                case SYS_close:
                    if (fd == temporaryFd) {
                        result.events.push_back("close temporary");
                        temporaryFd = -1;
                    } else if (fd == directoryFd) {
                        result.events.push_back("close directory");
                        directoryFd = -1;
                    }
                    break;
#ifdef SYS_rename
                case SYS_rename:
                    if (tracer.readString(call.args[0]) == temporary &&
                        tracer.readString(call.args[1]) == PROGRAM_SETTINGS) {
                        result.renamed = true;
                        result.events.push_back("rename");
                    }
                    break;
#endif
                case SYS_renameat:
                case SYS_renameat2:
                    if (tracer.readString(call.args[1]) == temporary &&
                        tracer.readString(call.args[3]) == PROGRAM_SETTINGS) {
                        result.renamed = true;
                        result.events.push_back("rename");
                    }
                    break;
#ifdef SYS_unlink
                case SYS_unlink:
                    if (tracer.readString(call.args[0]).rfind(PROGRAM_ETC + "/", 0) == 0) {
                        result.events.push_back("unlink");
                    }
                    break;
#endif
                case SYS_unlinkat:
                    if (tracer.readString(call.args[1]).rfind(PROGRAM_ETC + "/", 0) == 0) {
                        result.events.push_back("unlink");
                    }
                    break;
                case SYS_clone:
#ifdef SYS_clone3
                case SYS_clone3:
#endif
#ifdef SYS_vfork
                case SYS_vfork:
#endif
                    result.events.push_back("start a process");
                    break;
                default:
                    break;
            }
        }
        result.status = tracer.status();
        result.response = readFile(output);
        return result;
    }

  private:
    std::string input;
    std::string output;
    std::vector<std::string> argv;
    std::vector<std::string> env;
};

TEST(SaveReliability, SaveWritesSyncsAndRenamesInThatOrder) {
    CgiProgram cgi;
    cgi.writeSettings(STORED);
    const Form form{"0", "7777", "0123456789abcdef"};
    TracedSave save(cgi, form.body());
    const TracedSave::Result result = save.run(SIZE_MAX);
    ASSERT_FALSE(result.killed);
    EXPECT_EQ(result.status, 0);
    EXPECT_TRUE(contains(result.response, SAVED_MESSAGE)) << result.response;
    // The data reaches the disk before the rename makes it the settings file,
    // and the rename itself before the restart command starts.
    const std::vector<std::string> expected = {
        "create temporary", "write temporary", "sync temporary",  "close temporary", "rename",
        "open directory",   "sync directory",  "close directory", "start a process"};
    EXPECT_EQ(result.events, expected);
    EXPECT_EQ(readFile(cgi.settingsPath()), form.file());
}

TEST(SaveReliability, SaveKilledAtEveryStepLeavesTheOldOrTheNewFile) {
    CgiProgram cgi;
    const Form form{"0", "7777", "0123456789abcdef"};
    const std::string newFile = form.file();
    TracedSave save(cgi, form.body());
    size_t oldKept = 0;
    size_t newInPlace = 0;
    size_t leftOver = 0;
    bool completeLeftOver = false;
    // Generous: the save takes a few dozen steps.
    const size_t maxSteps = 2000;
    size_t killAt = 0;
    for (; killAt < maxSteps; ++killAt) {
        cgi.writeSettings(STORED);
        const TracedSave::Result result = save.run(killAt);
        const std::string step = "killed at step " + std::to_string(killAt);
        const std::string settings = readFile(cgi.settingsPath());
        std::set<std::string> expectedNames = {"init", "settings"};
        if (result.created && !result.renamed) {
            // What a crash leaves: the new content, possibly cut short, under
            // the temporary name.
            const std::string name = temporaryName(result.pid);
            expectedNames.insert(name);
            const std::string temporary = readFile(cgi.etc() + "/" + name);
            EXPECT_EQ(newFile.rfind(temporary, 0), 0u) << step << ": " << temporary;
            completeLeftOver = completeLeftOver || temporary == newFile;
            ++leftOver;
        }
        EXPECT_EQ(settings, result.renamed ? newFile : STORED) << step;
        EXPECT_EQ(listDirectory(cgi.etc()), expectedNames) << step;
        unlink((cgi.etc() + "/" + temporaryName(result.pid)).c_str());
        if (!result.killed) {
            EXPECT_EQ(result.status, 0);
            EXPECT_TRUE(contains(result.response, SAVED_MESSAGE)) << result.response;
            break;
        }
        EXPECT_EQ(result.status, 128 + SIGKILL) << step;
        (result.renamed ? newInPlace : oldKept) += 1;
        if (HasFailure()) {
            break;
        }
    }
    ASSERT_LT(killAt, maxSteps) << "the save never finished";
    RecordProperty("steps", static_cast<int>(killAt));
    EXPECT_GT(oldKept, 0u);
    EXPECT_GT(newInPlace, 0u);
    EXPECT_GT(leftOver, 0u);
    // Killed on entering the rename, the whole new file waits under the
    // temporary name.
    EXPECT_TRUE(completeLeftOver);
}

// A killed save leaves its temporary file behind. The program does nothing
// about such files: without a lock it cannot tell one from the file of a save
// that is still running. They do not disturb later saves.
TEST(SaveReliability, StaleTemporaryFilesAreLeftAloneAndDoNotDisturbASave) {
    CgiProgram cgi;
    cgi.writeSettings(STORED);
    // No process can have this id: process ids stay below pid_max, which is
    // at most 4194304.
    const std::string stale = cgi.etc() + "/settings.4194304";
    const std::string cutShort = "TETHRA_LOG_LEVEL=2\nTETHRA_ACC";
    testsupport::writeFile(stale, cutShort);
    const Form form{"1", "6001", "00000000ffffffff"};
    EXPECT_TRUE(contains(cgi.post(form.body()).body(), SAVED_MESSAGE));
    EXPECT_EQ(readFile(cgi.settingsPath()), form.file());
    EXPECT_EQ(readFile(stale), cutShort);
    EXPECT_EQ(listDirectory(cgi.etc()),
              (std::set<std::string>{"init", "settings", "settings.4194304"}));
    unlink(stale.c_str());

    // A stale file under the very name the next save uses (its process id,
    // reused) is overwritten from its start, not appended to or merged.
    const std::string fifo = cgi.file("body");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const int writer = open(fifo.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    const Form next{"0", "6002", "ffffffff00000000"};
    testsupport::Process p = cgi.startReading(cgi.link("set.cgi"), postEnv(next.body()), fifo);
    ASSERT_TRUE(testsupport::waitUntil([&] { return catches(p.pid(), SIGTERM); }));
    const std::string reused = cgi.etc() + "/" + temporaryName(p.pid());
    testsupport::writeFile(reused,
                           std::string(STORED) + "TETHRA_EXTRA=" + std::string(200, 'x') + "\n");
    const std::string body = next.body();
    EXPECT_EQ(write(writer, body.data(), body.size()), static_cast<ssize_t>(body.size()));
    EXPECT_EQ(p.wait(std::chrono::seconds(20)), 0);
    close(writer);
    EXPECT_TRUE(contains(p.out(), SAVED_MESSAGE));
    EXPECT_EQ(readFile(cgi.settingsPath()), next.file());
    EXPECT_EQ(listDirectory(cgi.etc()), (std::set<std::string>{"init", "settings"}));
}

}  // namespace
