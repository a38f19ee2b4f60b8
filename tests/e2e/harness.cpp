// Spawning, pumping and reading back for the end-to-end harness.
//
// Between fork and exec the child runs only async-signal-safe calls: everything
// it needs (paths, argv, environment, descriptors) is prepared by the parent.
#include "harness.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <utility>

#include "tests/support/vterm_screen.h"

// Runs a program for a test, either headless or on a pseudo-terminal, and turns what it does into
// state the test can query. A launch prepares a plan in the parent, forks, and learns over a
// close-on-exec pipe whether exec worked; a foreground job gets a holding shell in between, which
// relays its wait statuses. Nothing runs in the background: waits, pumps and blocked sends go
// through one poll step that writes queued input, hands output to its sinks and collects status.
// For a terminal the sink is an emulator, whose screen is read and whose answers are queued back
// as input. The last part keeps temporary files and a FUSE mount whose writes can be made to
// stall.
extern char** environ;

namespace e2e {

namespace {

using Clock = std::chrono::steady_clock;
using torvanel::testing_support::VtermScreen;

// Longest sleep between two checks of a wait's condition.
constexpr Duration pollSlice = 10ms;
// After the end, output is read until it has been quiet this long.
constexpr Duration drainQuiet = 30ms;
// Caps the drain when output does not go quiet, for instance because a descendant of the program
// still writes to the pipe or terminal.
constexpr Duration drainLimit = 1s;

// Takes the reason from errno as it stands at the call, so it belongs directly after the system
// call that failed.
[[noreturn]] void fail(const std::string& what) {
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

// Clamped at zero because poll takes a negative timeout as no limit: a deadline passed by 5 ms
// must give a poll that returns at once, not one that hangs.
Duration remaining(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<Duration>(deadline - Clock::now());
    return std::max(left, Duration{0});
}

// A descriptor at 3 or above with close-on-exec, so that dup2 onto 0..2 in the
// child never clobbers another source and the original never leaks past exec.
int highCloexec(int fd) {
    // Callers pass the result of open or fcntl straight in, so a failure of that call is raised
    // here, while errno still holds its reason.
    if (fd < 0) fail("open");
    if (fd >= 3) {
        ::fcntl(fd, F_SETFD, FD_CLOEXEC);
        return fd;
    }
    // The kernel picks the lowest free number from 3 up: a source that opened as 1, because the
    // runner had its stdout closed, becomes 3 or more, and the low one is closed.
    int high = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    ::close(fd);
    if (high < 0) fail("fcntl");
    return high;
}

void setNonblocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// The variable is set to -1 so that a second call does nothing; closing the old number again could
// hit a descriptor opened since.
void closeFd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// Done in the parent because execve does not search PATH. A name with a slash is taken as it is,
// and an empty PATH entry means the current directory: with "/a::/b", the name "x" is tried as
// /a/x, ./x and /b/x.
std::string resolveProgram(const std::string& program) {
    if (program.empty()) throw std::invalid_argument("no program to run");
    if (program.find('/') != std::string::npos) return program;
    const char* path = ::getenv("PATH");
    std::stringstream dirs(path ? path : "/usr/bin:/bin");
    for (std::string dir; std::getline(dirs, dir, ':');) {
        std::string candidate = (dir.empty() ? "." : dir) + "/" + program;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    throw std::invalid_argument("not found in PATH: " + program);
}

// Built in layers, a later one replacing an earlier: the runner's own environment, the fixed
// terminal and locale, the fake-time settings, then the test's own. A name without a value is
// dropped at the end, which is how a variable is unset.
std::vector<std::string> buildEnvironment(const RunOptions& o) {
    std::map<std::string, std::optional<std::string>> env;
    for (char** e = environ; *e; ++e) {
        std::string_view entry(*e);
        auto eq = entry.find('=');
        if (eq == std::string_view::npos) continue;
        env[std::string(entry.substr(0, eq))] = std::string(entry.substr(eq + 1));
    }
    env["TERM"] = "xterm-256color";
    env["LANG"] = "C.UTF-8";
    env["LC_ALL"] = "C.UTF-8";
    // Inherited values would describe the runner's terminal; the size of the pseudo-terminal is
    // set in its window size instead.
    env["LINES"] = std::nullopt;
    env["COLUMNS"] = std::nullopt;
    if (o.fakeTime) {
        std::string preload = faketimePath;
        // The time library goes first and whatever was preloaded before stays behind it, separated
        // by a blank.
        if (auto old = env["LD_PRELOAD"]; old && !old->empty()) preload += " " + *old;
        env["LD_PRELOAD"] = preload;
        env["FAKETIME"] = *o.fakeTime;
        // A faked monotonic clock makes condition-variable waits hang.
        env["FAKETIME_DONT_FAKE_MONOTONIC"] = "1";
        // A sanitized program refuses to start unless its runtime is preloaded first.
        std::string asan = env["ASAN_OPTIONS"].value_or("");
        env["ASAN_OPTIONS"] = asan + (asan.empty() ? "" : ":") + "verify_asan_link_order=0";
    }
    // Last, so that a test can override even the values set above for TERM, the locale or the fake
    // time.
    for (const auto& [name, value] : o.env) env[name] = value;
    std::vector<std::string> out;
    for (const auto& [name, value] : env)
        if (value) out.push_back(name + "=" + *value);
    return out;
}

// The pointers lead into the strings' own storage, so the vector must stay alive and unchanged
// until the exec. The closing null is how execve finds the end of the list.
std::vector<char*> pointers(std::vector<std::string>& strings) {
    std::vector<char*> p;
    for (auto& s : strings) p.push_back(s.data());
    p.push_back(nullptr);
    return p;
}

// What the forked child needs, all prepared before the fork.
struct ChildPlan {
    const char* path = nullptr;
    char* const* argv = nullptr;
    char* const* envp = nullptr;
    int stdio[3] = {-1, -1, -1};  // source descriptor for 0, 1, 2; -1: closed
    int execErrorFd = -1;         // gets errno when exec fails
    int relayFd = -1;             // foregroundJob: the holding shell reports here
    int slaveFd = -1;             // the terminal, when there is one
    TerminalMode mode = TerminalMode::sessionLeader;
    bool terminal = false;
    bool limitFileSize = false;
    rlimit fileSize{};
};

// Ignored signals and the blocked mask survive an exec. Without this the program would inherit the
// SIGPIPE that start ignores and the job-control signals the holding shell ignores. SIGKILL and
// SIGSTOP refuse the call, which changes nothing as they are at their default anyway.
void resetSignals() {
    struct sigaction dfl = {};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

// Descriptors the test runner left open (a log, a pipe of the machine's) must not
// reach the program: it sees its standard streams and nothing else, whatever runs
// the tests.
void closeInheritedOnExec() {
    // Marks the descriptors instead of closing them: execErrorFd must stay usable until the exec
    // has succeeded. The loop stands in where the kernel lacks the call, and reaches descriptors
    // up to 1023.
    if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
    for (int fd = 3; fd < 1024; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
}

[[noreturn]] void execProgram(const ChildPlan& plan) {
    resetSignals();
    if (plan.limitFileSize) ::setrlimit(RLIMIT_FSIZE, &plan.fileSize);
    closeInheritedOnExec();
    // dup2 leaves close-on-exec off on the copy, so these three outlive the exec while their
    // sources do not. As the sources lie at 3 or above, filling 0 cannot overwrite the source
    // meant for 1 or 2.
    for (int target = 0; target < 3; ++target) {
        int src = plan.stdio[target];
        if (src < 0)
            ::close(target);
        else if (::dup2(src, target) < 0)
            break;
    }
    ::execve(plan.path, plan.argv, plan.envp);
    // Reached when execve has failed; start reads this number and raises it as text. _exit is used
    // because exit would run the parent's exit handlers and flush copies of its buffers in the
    // child.
    int err = errno;
    if (::write(plan.execErrorFd, &err, sizeof err) < 0) {
    }
    ::_exit(127);
}

// Messages from the holding shell.
struct RelayMessage {
    int kind;  // relayPid or relayStatus
    int value;
};
constexpr int relayPid = 1;
constexpr int relayStatus = 2;

// Read by the signal handler while the main flow sets it, hence the type. It stays 0 until the job
// exists, and the handler then sends nothing.
volatile sig_atomic_t jobGroup = 0;

// A closed terminal hangs up the session leader; like a shell, pass it on to the job.
void forwardHangup(int) {
    // The negative number addresses the job's whole process group. The SIGCONT after the hangup
    // wakes a stopped job, which could not act on the SIGHUP otherwise.
    if (jobGroup > 0) {
        ::kill(-jobGroup, SIGHUP);
        ::kill(-jobGroup, SIGCONT);
    }
}

// A message is far smaller than what a pipe writes in one piece, so it is not mixed with another.
// SIGPIPE is ignored in the holding shell, so a reader that has gone does not end it.
void relay(int fd, int kind, int value) {
    RelayMessage m{kind, value};
    if (::write(fd, &m, sizeof m) < 0) {
    }
}

// The session leader that runs the program as its foreground job and reports
// the job's wait statuses, the way an interactive shell would see them.
[[noreturn]] void runHoldingShell(const ChildPlan& plan) {
    struct sigaction ign = {};
    ign.sa_handler = SIG_IGN;
    for (int sig : {SIGINT, SIGQUIT, SIGTSTP, SIGTTIN, SIGTTOU, SIGPIPE})
        ::sigaction(sig, &ign, nullptr);
    // Both sides of the fork put the job in a group of its own: the job needs it before it takes
    // the terminal, this process before it forwards a hangup. Doing it twice makes the outcome
    // independent of which runs first.
    pid_t job = ::fork();
    if (job < 0) ::_exit(126);
    if (job == 0) {
        ::setpgid(0, 0);
        ::tcsetpgrp(plan.slaveFd, ::getpid());  // SIGTTOU is still ignored here
        // Must follow the tcsetpgrp: it puts SIGTTOU back to its default, under which a background
        // group that takes the terminal would be stopped.
        execProgram(plan);
    }
    ::setpgid(job, job);
    jobGroup = job;
    struct sigaction hup = {};
    hup.sa_handler = forwardHangup;
    ::sigaction(SIGHUP, &hup, nullptr);
    // Keep only the relay: the job's streams must reach end of file when it ends.
    for (int fd = 0; fd < 1024; ++fd)
        if (fd != plan.relayFd) ::close(fd);
    // Has to be the first message, since start reads exactly one and gives up unless it carries
    // the job's pid.
    relay(plan.relayFd, relayPid, job);
    for (;;) {
        int status = 0;
        // The two flags make stops and continues return here as well as the end. A forwarded
        // hangup can interrupt the wait, which is then taken up again.
        pid_t r = ::waitpid(job, &status, WUNTRACED | WCONTINUED);
        if (r < 0) {
            if (errno == EINTR) continue;
            ::_exit(125);
        }
        relay(plan.relayFd, relayStatus, status);
        if (WIFEXITED(status) || WIFSIGNALED(status)) ::_exit(0);
    }
}

[[noreturn]] void runChild(const ChildPlan& plan) {
    ::setsid();
    // Only a session leader can acquire a controlling terminal, so the setsid comes first. In
    // notControlling mode the terminal still serves as standard streams, but /dev/tty does not
    // lead to it.
    if (plan.terminal && plan.mode != TerminalMode::notControlling)
        ::ioctl(plan.slaveFd, TIOCSCTTY, 0);
    if (plan.terminal && plan.mode == TerminalMode::foregroundJob) runHoldingShell(plan);
    execProgram(plan);
}

// Waits for fd to be readable; false on timeout.
bool waitReadable(int fd, Duration timeout) {
    auto deadline = Clock::now() + timeout;
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        int n = ::poll(&p, 1, static_cast<int>(remaining(deadline).count()));
        // Also true when the other end was closed, as poll reports that too. start relies on it: a
        // successful exec shows as a closed pipe without data.
        if (n > 0) return true;
        if (n == 0) return false;
        if (errno != EINTR) fail("poll");
    }
}

std::string trimRight(std::string s) {
    // For a string of blanks alone the search gives npos, and npos + 1 wraps to 0, so everything
    // is erased.
    s.erase(s.find_last_not_of(' ') + 1);
    return s;
}

// Keeps the tail, where the output nearest to the failure is: of 5000 bytes the last 4000 are
// shown after "...".
std::string limited(const std::string& s, std::size_t max = 4000) {
    if (s.size() <= max) return s;
    return "..." + s.substr(s.size() - max);
}

struct FlagName {
    tcflag_t bit;
    const char* name;
};

// Each name found is taken out of the bits, and what no name covers is printed in hex: ECHO with
// an unlisted 0x4000 gives "ECHO|0x4000". No bits at all gives "0".
std::string flagNames(tcflag_t bits, std::initializer_list<FlagName> names) {
    std::string out;
    for (const auto& f : names)
        if (bits & f.bit) {
            out += out.empty() ? "" : "|";
            out += f.name;
            bits &= ~f.bit;
        }
    if (bits) {
        char buf[32];
        std::snprintf(buf, sizeof buf, "%s0x%x", out.empty() ? "" : "|", bits);
        out += buf;
    }
    return out.empty() ? "0" : out;
}

const std::initializer_list<FlagName> iflagNames = {
    {IGNBRK, "IGNBRK"},   {BRKINT, "BRKINT"}, {IGNPAR, "IGNPAR"}, {PARMRK, "PARMRK"},
    {INPCK, "INPCK"},     {ISTRIP, "ISTRIP"}, {INLCR, "INLCR"},   {IGNCR, "IGNCR"},
    {ICRNL, "ICRNL"},     {IXON, "IXON"},     {IXANY, "IXANY"},   {IXOFF, "IXOFF"},
    {IMAXBEL, "IMAXBEL"}, {IUTF8, "IUTF8"}};
const std::initializer_list<FlagName> oflagNames = {
    {OPOST, "OPOST"}, {ONLCR, "ONLCR"}, {OCRNL, "OCRNL"}, {ONOCR, "ONOCR"}, {ONLRET, "ONLRET"}};
// CSIZE is a mask of more than one bit, so it is printed as soon as one of them is set and does
// not tell which character size is in use.
const std::initializer_list<FlagName> cflagNames = {{CSIZE, "CSIZE"}, {CSTOPB, "CSTOPB"},
                                                    {CREAD, "CREAD"}, {PARENB, "PARENB"},
                                                    {HUPCL, "HUPCL"}, {CLOCAL, "CLOCAL"}};
const std::initializer_list<FlagName> lflagNames = {
    {ISIG, "ISIG"},       {ICANON, "ICANON"}, {ECHO, "ECHO"},     {ECHOE, "ECHOE"},
    {ECHOK, "ECHOK"},     {ECHONL, "ECHONL"}, {NOFLSH, "NOFLSH"}, {TOSTOP, "TOSTOP"},
    {ECHOCTL, "ECHOCTL"}, {ECHOKE, "ECHOKE"}, {IEXTEN, "IEXTEN"}};

}  // namespace

// ---- options, settings, exit -------------------------------------------------

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A missing or unreadable switch counts as allowed, since kernels without it have no such
// restriction. A file holding 0 gives false, one holding 1 gives true.
bool keysCanBeGivenBack() {
    std::ifstream in("/proc/sys/dev/tty/legacy_tiocsti");
    int allowed = 1;
    return !(in >> allowed) || allowed != 0;
}

// Arguments that a test appends after the command become $0, $1 and so on in the shell, which is
// how a script gets the program's path without quoting it into the text.
RunOptions RunOptions::shell(std::string command) {
    RunOptions o;
    o.program = "/bin/sh";
    o.args = {"-c", std::move(command)};
    return o;
}

// A fixed cooked mode, so that runs do not depend on the terminal the tests were started from,
// which may not exist. It is used when the options bring no settings of their own.
termios saneSettings() {
    termios t{};
    t.c_iflag = BRKINT | ICRNL | IXON | IMAXBEL | IUTF8;
    t.c_oflag = OPOST | ONLCR;
    t.c_cflag = CS8 | CREAD;
    t.c_lflag = ISIG | ICANON | IEXTEN | ECHO | ECHOE | ECHOK | ECHOCTL | ECHOKE;
    t.c_cc[VINTR] = 0x03;
    t.c_cc[VQUIT] = 0x1c;
    t.c_cc[VERASE] = 0x7f;
    t.c_cc[VKILL] = 0x15;
    t.c_cc[VEOF] = 0x04;
    // These two matter once ICANON is off: a read then waits without limit for at least one byte.
    t.c_cc[VTIME] = 0;
    t.c_cc[VMIN] = 1;
    t.c_cc[VSTART] = 0x11;
    t.c_cc[VSTOP] = 0x13;
    t.c_cc[VSUSP] = 0x1a;
    t.c_cc[VREPRINT] = 0x12;
    t.c_cc[VDISCARD] = 0x0f;
    t.c_cc[VWERASE] = 0x17;
    t.c_cc[VLNEXT] = 0x16;
    cfsetispeed(&t, B38400);
    cfsetospeed(&t, B38400);
    return t;
}

std::string describeSettings(const termios& t) {
    std::ostringstream os;
    os << "iflag=" << flagNames(t.c_iflag, iflagNames)
       << " oflag=" << flagNames(t.c_oflag, oflagNames)
       << " cflag=" << flagNames(t.c_cflag, cflagNames)
       << " lflag=" << flagNames(t.c_lflag, lflagNames) << " cc=";
    char buf[8];
    for (int i = 0; i < NCCS; ++i) {
        std::snprintf(buf, sizeof buf, "%s%02x", i ? "," : "", t.c_cc[i]);
        os << buf;
    }
    os << " speed=" << cfgetispeed(&t) << "/" << cfgetospeed(&t);
    return os.str();
}

::testing::AssertionResult sameSettings(const termios& expected, const termios& actual) {
    // Gathers the differences of all fields before it answers, so one failure shows the whole
    // damage. Comparing field by field also keeps padding in the structure out of the result.
    std::ostringstream diff;
    auto flags = [&](const char* name, tcflag_t e, tcflag_t a,
                     std::initializer_list<FlagName> names) {
        // With ICANON|ECHO expected and ICANON|ISIG found, e & ~a leaves ECHO as lost and a & ~e
        // leaves ISIG as gained.
        if (e == a) return;
        diff << "\n  " << name << ": lost " << flagNames(e & ~a, names) << ", gained "
             << flagNames(a & ~e, names);
    };
    flags("iflag", expected.c_iflag, actual.c_iflag, iflagNames);
    flags("oflag", expected.c_oflag, actual.c_oflag, oflagNames);
    flags("cflag", expected.c_cflag, actual.c_cflag, cflagNames);
    flags("lflag", expected.c_lflag, actual.c_lflag, lflagNames);
    if (expected.c_line != actual.c_line)
        diff << "\n  line discipline " << int{expected.c_line} << " -> " << int{actual.c_line};
    for (int i = 0; i < NCCS; ++i)
        if (expected.c_cc[i] != actual.c_cc[i])
            diff << "\n  c_cc[" << i << "]: " << int{expected.c_cc[i]} << " -> "
                 << int{actual.c_cc[i]};
    if (cfgetispeed(&expected) != cfgetispeed(&actual) ||
        cfgetospeed(&expected) != cfgetospeed(&actual))
        diff << "\n  speed changed";
    if (diff.str().empty()) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "terminal settings differ:" << diff.str();
}

std::string Exit::describe() const {
    if (!exited) return "still running";
    if (signal == 0) return "exited with code " + std::to_string(code);
    // Gives the name without its SIG prefix, or null for a number it does not know: signal 9 reads
    // "killed by SIGKILL (9)".
    const char* abbrev = sigabbrev_np(signal);
    return std::string("killed by SIG") + (abbrev ? abbrev : "?") + " (" + std::to_string(signal) +
           ")" + (coreDumped ? ", core dumped" : "");
}

std::ostream& operator<<(std::ostream& os, const Exit& e) { return os << e.describe(); }

std::ostream& operator<<(std::ostream& os, const Position& p) {
    return os << "(" << p.row << ", " << p.col << ")";
}

// ---- Process -----------------------------------------------------------------

struct Process::PtySetup {
    // Borrowed: PtySession's constructor opens it and closes it after start, on success and on
    // failure.
    int slaveFd;
    TerminalMode mode;
};

Process::Process(const RunOptions& options) { start(options, nullptr); }

Process::~Process() {
    // The child goes first, while the descriptors are still valid. Of the sources, those made for
    // pipes are closed here; one added through watch belongs to whoever added it.
    killAndReap();
    for (auto& s : sources_)
        if (s.owned) closeFd(s.fd);
    closeFd(relayFd_);
    closeFd(stdinFd_);
}

void Process::start(const RunOptions& options, const PtySetup* pty) {
    // A test writing to a pipe the child closed must see EPIPE, not die.
    ::signal(SIGPIPE, SIG_IGN);

    // The path, the strings and the pointer arrays stay in this frame because the plan holds bare
    // pointers into them. They must not be changed between here and the fork.
    std::string path = resolveProgram(options.program);
    std::vector<std::string> argStrings{options.argv0.value_or(options.program)};
    argStrings.insert(argStrings.end(), options.args.begin(), options.args.end());
    std::vector<std::string> envStrings = buildEnvironment(options);
    std::vector<char*> argv = pointers(argStrings);
    std::vector<char*> envp = pointers(envStrings);

    ChildPlan plan;
    plan.path = path.c_str();
    plan.argv = argv.data();
    plan.envp = envp.data();
    plan.terminal = pty != nullptr;
    if (options.fileSizeLimit) {
        plan.limitFileSize = true;
        // Soft and hard limit are set alike, so an unprivileged program cannot raise it again.
        plan.fileSize.rlim_cur = plan.fileSize.rlim_max = *options.fileSizeLimit;
    }
    if (pty) {
        plan.slaveFd = pty->slaveFd;
        plan.mode = pty->mode;
    }

    // Child ends of the standard streams, closed here once the child has them.
    std::vector<int> childEnds;
    auto cleanup = [&] {
        for (int& fd : childEnds) closeFd(fd);
    };
    const std::optional<Redirect>* wanted[3] = {&options.in, &options.out, &options.err};
    for (int target = 0; target < 3; ++target) {
        // A stream the test left open to choice goes to the terminal if there is one. In a
        // headless run input comes from /dev/null, and both outputs are captured through pipes.
        Redirect r = wanted[target]->value_or(
            pty ? Redirect::terminal() : (target == 0 ? Redirect::null() : Redirect::pipe()));
        switch (r.kind) {
            case Redirect::Kind::terminal:
                if (!pty) {
                    cleanup();
                    throw std::invalid_argument("a headless run has no terminal");
                }
                // Not added to childEnds: the slave is the caller's, and several streams may share
                // it.
                plan.stdio[target] = pty->slaveFd;
                break;
            case Redirect::Kind::file: {
                int flags = target == 0 ? O_RDONLY : O_WRONLY | O_CREAT | O_TRUNC;
                int fd = ::open(r.path.c_str(), flags | O_CLOEXEC, 0644);
                if (fd < 0) {
                    cleanup();
                    fail("open " + r.path);
                }
                plan.stdio[target] = highCloexec(fd);
                childEnds.push_back(plan.stdio[target]);
                break;
            }
            case Redirect::Kind::null:
                plan.stdio[target] = highCloexec(::open("/dev/null", O_RDWR | O_CLOEXEC));
                childEnds.push_back(plan.stdio[target]);
                break;
            case Redirect::Kind::pipe: {
                int p[2];
                if (::pipe2(p, O_CLOEXEC) < 0) fail("pipe");
                int childEnd = highCloexec(target == 0 ? p[0] : p[1]);
                int ours = highCloexec(target == 0 ? p[1] : p[0]);
                // Affects the harness's end alone. The two ends of a pipe have separate status
                // flags, so the program still gets an ordinary blocking stream.
                setNonblocking(ours);
                plan.stdio[target] = childEnd;
                childEnds.push_back(childEnd);
                if (target == 0) {
                    stdinFd_ = ours;
                    // Queued rather than written here: input larger than the pipe would block this
                    // process before the program that reads it has been started.
                    stdinPending_ = r.input;
                } else {
                    // The sink keeps a pointer to a member of this object, so a started Process
                    // must stay where it is in memory.
                    std::string* sink = target == 1 ? &stdout_ : &stderr_;
                    sources_.push_back(
                        {ours, [sink](std::string_view b) { sink->append(b); }, true});
                    if (target == 1) stdoutFd_ = ours;
                }
                break;
            }
            case Redirect::Kind::closed:
                plan.stdio[target] = -1;
                break;
            case Redirect::Kind::given:
                // A duplicate is handed on, so cleanup closes the copy and the test's own
                // descriptor stays open.
                plan.stdio[target] = highCloexec(::fcntl(r.fd, F_DUPFD_CLOEXEC, 3));
                childEnds.push_back(plan.stdio[target]);
                break;
        }
    }

    // Tells a successful exec from a failed one: the write end closes by itself on exec, so end of
    // file means the program runs, while four bytes are the errno of the failure.
    int execError[2];
    if (::pipe2(execError, O_CLOEXEC) < 0) fail("pipe");
    execError[0] = highCloexec(execError[0]);
    execError[1] = highCloexec(execError[1]);
    plan.execErrorFd = execError[1];
    relayMode_ = pty && pty->mode == TerminalMode::foregroundJob;
    int relayPipe[2] = {-1, -1};
    if (relayMode_) {
        if (::pipe2(relayPipe, O_CLOEXEC) < 0) fail("pipe");
        relayPipe[0] = highCloexec(relayPipe[0]);
        relayPipe[1] = highCloexec(relayPipe[1]);
        plan.relayFd = relayPipe[1];
    }

    childPid_ = ::fork();
    if (childPid_ < 0) fail("fork");
    if (childPid_ == 0) runChild(plan);

    // The parent must drop its copies of the child's ends. As long as it held the write end of an
    // output pipe, that pipe would not reach end of file after the program had ended.
    cleanup();
    closeFd(execError[1]);
    closeFd(relayPipe[1]);
    relayFd_ = relayPipe[0];

    // An exception that leaves Process's constructor skips its destructor, so the child has to be
    // killed and reaped before the throw.
    auto abandon = [&](const std::string& why) {
        closeFd(execError[0]);
        killAndReap();
        throw std::runtime_error(why);
    };
    if (relayMode_) {
        RelayMessage m{};
        // The relay is still blocking here and is switched over only after this first message.
        // From then on childPid_ is the holding shell and programPid_ the job, and signals from
        // the test go to the latter.
        if (!waitReadable(relayFd_, defaultTimeout) ||
            ::read(relayFd_, &m, sizeof m) != static_cast<ssize_t>(sizeof m) || m.kind != relayPid)
            abandon("the holding shell did not start " + path);
        programPid_ = m.value;
        setNonblocking(relayFd_);
    } else {
        programPid_ = childPid_;
    }
    int err = 0;
    if (!waitReadable(execError[0], defaultTimeout)) abandon("exec did not happen: " + path);
    ssize_t n = ::read(execError[0], &err, sizeof err);
    closeFd(execError[0]);
    // Data means that exec failed. The child has written its last by then, so its exit is
    // collected before the error is raised.
    if (n > 0) {
        errno = err;
        std::string why = "cannot run " + path + ": " + std::strerror(err);
        waitExit(defaultTimeout);
        killAndReap();
        throw std::runtime_error(why);
    }
}

void Process::watch(int fd, std::function<void(std::string_view)> sink) {
    sources_.push_back({fd, std::move(sink), false});
}

// The entry is marked and kept, not erased, since pollOnce refers to sources by index while it
// goes through the results of a poll.
void Process::unwatch(int fd) {
    for (auto& s : sources_)
        if (s.fd == fd) {
            if (s.owned) ::close(s.fd);
            s.fd = -1;
        }
}

// Sends nothing once the end is known, because the pid may by then belong to another process.
void Process::kill(int sig) {
    if (programPid_ > 0 && !exit_.exited) ::kill(programPid_, sig);
}

// Reads until the descriptor has nothing left, so it must be non-blocking, or the last read would
// hang the test. received_ counts the bytes of all sources and lets drainAfterExit notice new
// output.
void Process::readSource(Source& s) {
    char buf[65536];
    while (s.fd >= 0) {
        ssize_t n = ::read(s.fd, buf, sizeof buf);
        if (n > 0) {
            received_ += static_cast<std::size_t>(n);
            s.sink(std::string_view(buf, static_cast<std::size_t>(n)));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) return;
        // End of file, or EIO from a terminal nobody holds any more.
        if (s.owned) ::close(s.fd);
        s.fd = -1;
    }
}

void Process::readRelay() {
    char buf[256];
    for (;;) {
        ssize_t n = ::read(relayFd_, buf, sizeof buf);
        if (n > 0) {
            relayBuffer_.append(buf, static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n == 0 || errno != EAGAIN) closeFd(relayFd_);
        break;
    }
    // The pipe is a plain byte stream, so one read may bring several messages or part of one. With
    // messages of 8 bytes, 20 buffered bytes yield two and leave 4 for the next read. This also
    // runs after the end of file, so the last status is not lost.
    while (relayBuffer_.size() >= sizeof(RelayMessage)) {
        RelayMessage m;
        std::memcpy(&m, relayBuffer_.data(), sizeof m);
        relayBuffer_.erase(0, sizeof m);
        if (m.kind == relayStatus) handleStatus(m.value);
    }
}

// Writes as much as the pipe takes and leaves the rest queued; pollOnce comes back here when there
// is room. With SIGPIPE ignored, a closed reader shows as an error and the queue is dropped.
void Process::flushStdin() {
    while (stdinFd_ >= 0 && !stdinPending_.empty()) {
        ssize_t n = ::write(stdinFd_, stdinPending_.data(), stdinPending_.size());
        if (n > 0) {
            stdinPending_.erase(0, static_cast<std::size_t>(n));
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && errno == EAGAIN) {
            return;
        } else {
            stdinPending_.clear();  // the child closed its end
            closeFd(stdinFd_);
        }
    }
    // Closed only after the last queued byte, so closeStdin may be called at once after a large
    // write and the program still reads all of it before its end of file.
    if (stdinFd_ >= 0 && stdinPending_.empty() && closeStdinWhenFlushed_) closeFd(stdinFd_);
}

// Takes statuses from both ways, wait4 and the relay. An end by signal leaves the code at -1, so
// it cannot pass for an exit with 0, and stopSignal_ is nonzero just while the program is stopped.
void Process::handleStatus(int status) {
    if (WIFEXITED(status)) {
        exit_ = {true, WEXITSTATUS(status), 0, false};
        stopSignal_ = 0;
    } else if (WIFSIGNALED(status)) {
        exit_ = {true, -1, WTERMSIG(status), static_cast<bool>(WCOREDUMP(status))};
        stopSignal_ = 0;
    } else if (WIFSTOPPED(status)) {
        stopSignal_ = WSTOPSIG(status);
    } else if (WIFCONTINUED(status)) {
        stopSignal_ = 0;
    }
}

void Process::updateChild() {
    if (childPid_ <= 0 || childReaped_) return;
    for (;;) {
        int status = 0;
        // In relay mode the direct child is the holding shell, whose stops say nothing about the
        // program. Only its end is awaited then, and the program's own status arrives through the
        // relay.
        int flags = relayMode_ ? WNOHANG : WNOHANG | WUNTRACED | WCONTINUED;
        rusage usage{};
        pid_t r = ::wait4(childPid_, &status, flags, &usage);
        if (r < 0 && errno == EINTR) continue;
        // Zero means no further change. The loop goes on until then, since a stop and a continue
        // may both have happened since the last call.
        if (r <= 0) return;
        if (!relayMode_) handleStatus(status);
        if (WIFEXITED(status) || WIFSIGNALED(status)) {
            reaped(usage);
            return;
        }
    }
}

void Process::pollOnce(Duration slice) {
    // Lets a derived class write its queued input before the poll; PtySession sends keys and
    // terminal answers this way.
    onPollCycle();
    flushStdin();
    std::vector<pollfd> fds;
    std::vector<int> owner;  // index into sources_; -1 relay, -2 stdin
    for (std::size_t i = 0; i < sources_.size(); ++i)
        if (sources_[i].fd >= 0) {
            fds.push_back({sources_[i].fd, POLLIN, 0});
            owner.push_back(static_cast<int>(i));
        }
    if (relayFd_ >= 0) {
        fds.push_back({relayFd_, POLLIN, 0});
        owner.push_back(-1);
    }
    // Watched for writing only while something is queued: a pipe with room is ready at all times
    // and would turn each wait into a busy loop.
    if (stdinFd_ >= 0 && !stdinPending_.empty()) {
        fds.push_back({stdinFd_, POLLOUT, 0});
        owner.push_back(-2);
    }
    int n = ::poll(fds.data(), fds.size(), static_cast<int>(slice.count()));
    if (n > 0) {
        for (std::size_t i = 0; i < fds.size(); ++i) {
            // Hangups and errors are acted on too, not just data: the reader then meets the end of
            // file and retires the descriptor, which would otherwise wake each later poll at once.
            if (!fds[i].revents) continue;
            if (owner[i] >= 0)
                readSource(sources_[static_cast<std::size_t>(owner[i])]);
            else if (owner[i] == -1)
                readRelay();
            else
                flushStdin();
        }
    }
    updateChild();
}

// Runs at least one cycle, so even a duration of zero moves queued input and collects output that
// is ready.
void Process::pump(Duration d) {
    auto deadline = Clock::now() + d;
    do {
        pollOnce(std::min(remaining(deadline), pollSlice));
    } while (Clock::now() < deadline);
}

::testing::AssertionResult Process::waitFor(const std::function<bool()>& pred, Duration timeout) {
    auto deadline = Clock::now() + timeout;
    for (;;) {
        // Takes in what is ready before the condition is checked, and the deadline is looked at
        // only after it. A zero timeout thus still gives one fair check, and a condition met at
        // the last moment counts.
        pollOnce(Duration{0});
        if (pred()) return ::testing::AssertionSuccess();
        if (Clock::now() >= deadline) break;
        pollOnce(std::min(remaining(deadline), pollSlice));
    }
    return ::testing::AssertionFailure()
           << "condition not met within " << timeout.count() << " ms\n"
           << describeState();
}

// On a timeout the program is left running and the result has exited false; ending it is up to the
// caller. After an end, the output still under way is read first, so that a test compares the
// complete text.
Exit Process::waitExit(Duration timeout) {
    auto deadline = Clock::now() + timeout;
    while (!exit_.exited && Clock::now() < deadline)
        pollOnce(std::min(remaining(deadline), pollSlice));
    if (exit_.exited) drainAfterExit();
    return exit_;
}

// Ends once 30 ms pass without a new byte; with a holding shell, that shell must have been reaped
// as well, because its processor time is recorded at that moment.
void Process::drainAfterExit() {
    auto limit = Clock::now() + drainLimit;
    auto quietSince = Clock::now();
    std::size_t seen = received_;
    while (Clock::now() < limit) {
        pollOnce(pollSlice);
        if (received_ != seen) {
            seen = received_;
            quietSince = Clock::now();
        } else if (Clock::now() - quietSince >= drainQuiet && (childReaped_ || !relayMode_)) {
            break;
        }
    }
}

void Process::writeStdin(std::string_view bytes) {
    if (stdinFd_ < 0) throw std::logic_error("stdin is not an open pipe");
    stdinPending_.append(bytes);
    flushStdin();
}

void Process::closeStdin() {
    closeStdinWhenFlushed_ = true;
    flushStdin();
}

// Closes the reading end, so the program's next write to stdout fails with EPIPE, or ends it
// through SIGPIPE if it kept the default.
void Process::closeStdout() {
    unwatch(stdoutFd_);
    stdoutFd_ = -1;
}

// Does nothing once the child is reaped, so error paths and both destructors may call it in turn.
void Process::killAndReap() {
    if (childPid_ <= 0 || childReaped_) return;
    // The program leads its own process group in each mode, so the negative pid also takes down
    // children that stayed in that group. The second kill covers a group that does not exist yet.
    if (programPid_ > 0 && !exit_.exited) {
        ::kill(-programPid_, SIGKILL);
        ::kill(programPid_, SIGKILL);
    }
    if (relayMode_) {
        // The holding shell reaps the job and ends; killed only if it does not.
        auto deadline = Clock::now() + 2s;
        while (!childReaped_ && Clock::now() < deadline) {
            // The status of the killed job comes through here, so exit_ is filled in before the
            // shell itself is reaped.
            if (relayFd_ >= 0) readRelay();
            updateChild();
            if (!childReaped_) ::poll(nullptr, 0, 1);
        }
        if (childReaped_) return;
        ::kill(childPid_, SIGKILL);
    }
    int status = 0;
    rusage usage{};
    while (::wait4(childPid_, &status, 0, &usage) < 0 && errno == EINTR) {
    }
    if (!relayMode_) handleStatus(status);
    reaped(usage);
}

// Sums user and system time. The usage of a reaped child includes the children it waited for, so
// for a foreground job the holding shell's figures contain the job's.
void Process::reaped(const ::rusage& usage) {
    childReaped_ = true;
    auto microseconds = [](const timeval& t) {
        return std::chrono::seconds(t.tv_sec) + std::chrono::microseconds(t.tv_usec);
    };
    processorTime_ = microseconds(usage.ru_utime) + microseconds(usage.ru_stime);
}

std::string Process::describeState() const {
    std::ostringstream os;
    os << "program " << exit_.describe();
    if (stopSignal_) os << ", stopped by signal " << stopSignal_;
    if (!stdout_.empty()) os << "\nstdout:\n" << limited(stdout_);
    if (!stderr_.empty()) os << "\nstderr:\n" << limited(stderr_);
    return os.str();
}

PipedResult runPiped(const RunOptions& options) {
    Process p(options);
    if (!options.in || options.in->kind == Redirect::Kind::pipe) p.closeStdin();
    PipedResult result;
    result.exit = p.waitExit(options.timeout);
    // result.exit keeps exited false although the program is killed now: that is how a caller
    // tells a timeout from an end by signal.
    if (!result.exit.exited) {
        p.kill(SIGKILL);
        p.waitExit(defaultTimeout);
    }
    result.stdoutBytes = p.stdoutBytes();
    result.stderrBytes = p.stderrBytes();
    return result;
}

// ---- PtySession --------------------------------------------------------------

PtySession::PtySession(const RunOptions& options) : rows_(options.rows), cols_(options.cols) {
    termios settings = options.initialSettings.value_or(saneSettings());
    winsize ws{};
    ws.ws_row = static_cast<unsigned short>(rows_);
    ws.ws_col = static_cast<unsigned short>(cols_);
    int childSlave = -1;
    if (::openpty(&master_, &childSlave, nullptr, &settings, &ws) < 0) fail("openpty");
    try {
        master_ = highCloexec(master_);
        childSlave = highCloexec(childSlave);
        setNonblocking(master_);
        // Read back rather than trust what was asked: the kernel may adjust it.
        if (::tcgetattr(childSlave, &initialSettings_) < 0) fail("tcgetattr");
        char name[128];
        if (::ptsname_r(master_, name, sizeof name) != 0) fail("ptsname");
        // A separate open, so O_NONBLOCK here does not reach the program's descriptors. O_NOCTTY
        // keeps the runner from acquiring the terminal as its own. Holding it open also keeps the
        // input queue readable after the program has ended.
        slave_ = ::open(name, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (slave_ < 0) fail(std::string("open ") + name);

        terminal_ = std::make_unique<VtermScreen>(rows_, cols_, true);
        // Bytes that arise while program output is being fed are answers, and a silent terminal
        // drops them. Those from sendKey and sendChar arise outside a feed and go through in
        // either case.
        terminal_->hooks.output = [this](std::string_view bytes) {
            // Answers to queries (cursor position reports) and encoded keys.
            if (feeding_ && !answers_) return;
            toMaster_.append(bytes);
        };
        terminal_->hooks.pushedLine = [this](const VTermScreenCell* cells, int count) {
            scrollback_.push_back(trimRight(VtermScreen::cellsText(cells, count)));
        };
        answers_ = options.terminalAnswers;
        printsStatusRequests_ = options.printsStatusRequests;
        // Goes straight to the emulator and not through feed, so rawOutput holds nothing but what
        // the program itself sent.
        terminal_->feed(options.terminalBefore);

        watch(master_, [this](std::string_view b) { feed(b); });
        PtySetup setup{childSlave, options.terminal};
        start(options, &setup);
    } catch (...) {
        // The destructor does not run for an object whose constructor threw, so the child and all
        // three descriptors are released here.
        closeFd(childSlave);
        killAndReap();
        closeFd(slave_);
        closeFd(master_);
        throw;
    }
    // The child has its own copies by now. slave_ remains the harness's one descriptor for that
    // side.
    closeFd(childSlave);
}

PtySession::~PtySession() {
    // Everything that touches the terminal ends here: the sink registered for the master refers to
    // this object, whose members are gone when the base destructor runs.
    killAndReap();
    unwatch(master_);
    closeFd(master_);
    closeFd(slave_);
}

void PtySession::feed(std::string_view bytes) {
    // Recorded before any rewriting, so tests on the raw output see the bytes as the program sent
    // them.
    raw_.append(bytes);
    std::string shown;
    if (printsStatusRequests_) {
        shown = showStatusRequestsAsText(bytes);
        bytes = shown;
    }
    feeding_ = true;
    terminal_->feed(bytes);
    feeding_ = false;
}

// Each "DCS $ q ... ST" becomes its text after the introducer; a request that
// a read split waits for the rest.
std::string PtySession::showStatusRequestsAsText(std::string_view bytes) {
    constexpr std::string_view request = "\x1bP$q";
    const std::string in = std::exchange(heldBack_, {}) + std::string(bytes);
    std::string out;
    std::size_t at = 0;
    for (;;) {
        const std::size_t start = in.find(request, at);
        const std::size_t end = start == std::string::npos ? start : in.find("\x1b\\", start);
        if (start != std::string::npos && end != std::string::npos) {
            out.append(in, at, start - at);
            // Skips ESC P and drops the closing ESC backslash: "a", ESC P, "$qm", ESC backslash,
            // "b" comes out as "a$qmb", as on a terminal that prints such a request.
            out.append(in, start + 2, end - (start + 2));
            at = end + 2;
            continue;
        }
        std::size_t keep = start;
        // No full introducer was found, but the input may end in the start of one. The longest of
        // up to 3 bytes that begins the request is held back: input ending in ESC P keeps 2 bytes
        // for the next read.
        for (std::size_t n = std::min(request.size() - 1, in.size() - at);
             keep == std::string::npos && n > 0; --n) {
            if (request.starts_with(std::string_view(in).substr(in.size() - n)))
                keep = in.size() - n;
        }
        if (keep == std::string::npos) keep = in.size();
        out.append(in, at, keep - at);
        heldBack_ = in.substr(keep);
        return out;
    }
}

void PtySession::onPollCycle() { flushMaster(); }

void PtySession::flushMaster() {
    while (master_ >= 0 && !toMaster_.empty()) {
        ssize_t n = ::write(master_, toMaster_.data(), toMaster_.size());
        if (n > 0)
            toMaster_.erase(0, static_cast<std::size_t>(n));
        else if (n < 0 && errno == EINTR)
            continue;
        else
            return;  // full: retried on the next pass
    }
}

void PtySession::send(std::string_view bytes) {
    if (master_ < 0) throw std::logic_error("the terminal was hung up");
    toMaster_.append(bytes);
    flushMaster();
    // Waits through the normal poll cycle, so the program's output is still read meanwhile;
    // otherwise both sides could block on full buffers. Answers queued earlier go out first, in
    // order.
    if (!toMaster_.empty() && !waitFor([this] { return toMaster_.empty(); }))
        throw std::runtime_error("the terminal does not take more input");
}

void PtySession::sendKey(VTermKey k, VTermModifier mod) {
    // The emulator encodes the key for the modes the program has set, and the result lands in
    // toMaster_ through the output hook. The empty send below only flushes it.
    terminal_->key(k, mod);
    send({});
}

void PtySession::sendChar(std::uint32_t codepoint, VTermModifier mod) {
    terminal_->character(codepoint, mod);
    send({});
}

void PtySession::resize(int r, int c) {
    winsize ws{};
    ws.ws_row = static_cast<unsigned short>(r);
    ws.ws_col = static_cast<unsigned short>(c);
    // The kernel signals the change to the foreground group with SIGWINCH. Output for the new size
    // cannot reach the emulator before it is resized below, since output is read only in a poll
    // cycle.
    if (::ioctl(master_, TIOCSWINSZ, &ws) < 0) fail("TIOCSWINSZ");
    rows_ = r;
    cols_ = c;
    terminal_->resize(r, c);
}

// Stops the flow in the terminal itself, as Ctrl-S would, so it holds for the program's
// descriptors too although the call goes through the harness's own.
void PtySession::suspendOutput() {
    if (::tcflow(slave_, TCOOFF) < 0) fail("tcflow");
}

void PtySession::resumeOutput() {
    if (::tcflow(slave_, TCOON) < 0) fail("tcflow");
}

// Closing the master is the hangup. Afterwards send throws, while the settings and the input queue
// can still be read through slave_.
void PtySession::hangUp() {
    unwatch(master_);
    closeFd(master_);
}

bool PtySession::cursorVisible() const { return terminal_->cursorVisible(); }
int PtySession::cursorShape() const { return terminal_->cursorShape(); }
bool PtySession::cursorBlink() const { return terminal_->cursorBlink(); }
bool PtySession::altScreen() const { return terminal_->altScreen(); }
int PtySession::bellCount() const { return terminal_->bells(); }

std::string PtySession::text(int r, int c, int count) const { return terminal_->text(r, c, count); }

std::string PtySession::rowUntrimmed(int r) const { return text(r, 1, cols_); }

// Trailing blanks are cut, so cells the program wrote as blanks look the same as untouched ones;
// rowUntrimmed keeps them apart from the row's end.
std::string PtySession::row(int r) const { return trimRight(rowUntrimmed(r)); }

std::string PtySession::screenText() const {
    std::string out;
    for (int r = 1; r <= rows_; ++r) out += row(r) + (r < rows_ ? "\n" : "");
    return out;
}

// Searches row by row, so text that wraps over the end of a row is not found.
bool PtySession::screenContains(std::string_view s) const {
    for (int r = 1; r <= rows_; ++r)
        if (row(r).find(s) != std::string::npos) return true;
    return false;
}

Cell PtySession::cell(int r, int c) const {
    const VTermScreenCell vc = terminal_->cell(r, c);
    Cell out;
    out.text = VtermScreen::cellsText(&vc, 1);
    auto color = [](const VTermColor& v, bool isDefault) {
        Color col;
        col.isDefault = isDefault;
        // The colour is a tagged union: the index or the three components are valid, depending on
        // the tag, so just that part is read.
        if (VTERM_COLOR_IS_INDEXED(&v)) {
            col.index = v.indexed.idx;
        } else {
            col.red = v.rgb.red;
            col.green = v.rgb.green;
            col.blue = v.rgb.blue;
        }
        return col;
    };
    out.fg = color(vc.fg, VTERM_COLOR_IS_DEFAULT_FG(&vc.fg));
    out.bg = color(vc.bg, VTERM_COLOR_IS_DEFAULT_BG(&vc.bg));
    // A default colour may still carry a palette index or components; -1 keeps a check of the
    // index from mistaking it for a colour the program chose.
    if (out.fg.isDefault) out.fg.index = -1;
    if (out.bg.isDefault) out.bg.index = -1;
    out.bold = vc.attrs.bold;
    out.underline = vc.attrs.underline != 0;
    out.blink = vc.attrs.blink;
    out.reverse = vc.attrs.reverse;
    return out;
}

Position PtySession::cursor() const { return {terminal_->cursorRow(), terminal_->cursorColumn()}; }

::testing::AssertionResult PtySession::waitForText(int r, std::string_view s, Duration timeout) {
    auto result = waitFor([&] { return row(r).find(s) != std::string::npos; }, timeout);
    if (!result)
        return ::testing::AssertionFailure()
               << "no \"" << s << "\" in row " << r << ": " << result.message();
    return result;
}

::testing::AssertionResult PtySession::waitForScreenText(std::string_view s, Duration timeout) {
    auto result = waitFor([&] { return screenContains(s); }, timeout);
    if (!result)
        return ::testing::AssertionFailure()
               << "no \"" << s << "\" on screen: " << result.message();
    return result;
}

::testing::AssertionResult PtySession::waitForRawMode(Duration timeout) {
    // Judged by the kernel's settings, not by output: the terminal starts in canonical mode unless
    // the test chose otherwise, so ICANON going off shows that the program has taken it over.
    return waitFor([&] { return (terminalSettings().c_lflag & ICANON) == 0; }, timeout);
}

termios PtySession::terminalSettings() const {
    termios t{};
    // On Linux the master reports the slave's settings; after a hang-up only our
    // own open of the slave is left.
    if (::tcgetattr(master_ >= 0 ? master_ : slave_, &t) < 0) fail("tcgetattr");
    return t;
}

pid_t PtySession::foregroundGroup() const { return ::tcgetpgrp(master_ >= 0 ? master_ : slave_); }

// Returns what a shell would find waiting after the program. The bytes are consumed, so a second
// call returns only what arrived since.
std::string PtySession::readBackInput() {
    // Canonical mode hides an unfinished line from read(); lift it for the read
    // only. Switching it off makes the whole queue readable.
    termios saved{};
    if (::tcgetattr(slave_, &saved) < 0) fail("tcgetattr");
    termios raw = saved;
    raw.c_lflag &= ~static_cast<tcflag_t>(ICANON);
    // With both at 0 a read of an empty queue returns at once, which ends the loop below.
    raw.c_cc[VMIN] = 0;
    raw.c_cc[VTIME] = 0;
    // TCSANOW leaves the queue alone; TCSAFLUSH would throw away the very input that is to be
    // read.
    if (::tcsetattr(slave_, TCSANOW, &raw) < 0) fail("tcsetattr");
    std::string out;
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(slave_, buf, sizeof buf);
        if (n > 0) {
            out.append(buf, static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        break;
    }
    ::tcsetattr(slave_, TCSANOW, &saved);
    return out;
}

std::string PtySession::screenDump() const {
    std::ostringstream os;
    for (int r = 1; r <= rows_; ++r) {
        char num[16];
        std::snprintf(num, sizeof num, "%3d|", r);
        os << num << row(r) << "\n";
    }
    return os.str();
}

std::string PtySession::describeState() const {
    std::ostringstream os;
    Position c = cursor();
    os << Process::describeState() << "\ncursor " << c << (cursorVisible() ? " visible" : " hidden")
       << "\nscreen:\n"
       << screenDump();
    return os.str();
}

// ---- files -------------------------------------------------------------------

TempDir::TempDir() {
    const char* base = ::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/torvanel-e2e-XXXXXX";
    // mkdtemp writes the chosen name over the X's in the string itself, which is why a modifiable
    // copy is passed and then kept as the path.
    if (!::mkdtemp(tmpl.data())) fail("mkdtemp");
    path_ = tmpl;
}

TempDir::~TempDir() {
    std::error_code ec;
    // The overload with an error code reports failure without an exception, which must not leave a
    // destructor.
    std::filesystem::remove_all(path_, ec);
}

std::string TempDir::file(std::string_view name) const { return path_ + "/" + std::string(name); }

bool StallingFileSystem::fusermountCanUnmount() {
    // fusermount3 lets a user other than root unmount only what /etc/mtab
    // lists as that user's.
    return ::getuid() == 0 || ::access("/etc/mtab", R_OK) == 0;
}

std::optional<std::string> StallingFileSystem::unavailable() {
#ifndef STALL_FS_BINARY
    return "stall_fs was not built: libfuse3 (pkg-config fuse3, Debian's libfuse3-dev) was not "
           "found";
#else
    if (::access("/dev/fuse", R_OK | W_OK) != 0)
        return std::string("a FUSE file system needs /dev/fuse, which cannot be opened here: ") +
               std::strerror(errno);
    if (fusermountCanUnmount()) return std::nullopt;
    const pid_t probe = ::fork();
    if (probe < 0) fail("fork");
    // Tried in a child, because unshare would move the test process itself into the new
    // namespaces. The exit status carries the answer back.
    if (probe == 0) ::_exit(::unshare(CLONE_NEWUSER | CLONE_NEWNS) == 0 ? 0 : 1);
    int status = 0;
    ::waitpid(probe, &status, 0);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return std::nullopt;
    return "without /etc/mtab fusermount3 cannot unmount for a user other than root, and no user "
           "namespace can be made here to hold the mount instead";
#endif
}

::testing::AssertionResult StallingFileSystem::mount() {
#ifndef STALL_FS_BINARY
    return ::testing::AssertionFailure() << *unavailable();
#else
    mountedAt_ = dir_.file("mnt");
    mountPoint_ = mountedAt_;
    ownNamespace_ = !fusermountCanUnmount();
    const std::string log = dir_.file("stall_fs.log");
    if (::mkdir(mountedAt_.c_str(), 0755) != 0) fail("mkdir");
    struct stat outside = {};
    // The directory's device number is the reference: once the mount point shows a different one,
    // a file system is mounted there.
    if (::stat(dir_.path().c_str(), &outside) != 0) fail("stat");
    // Made before the fork: the child of a threaded process must not allocate.
    const std::string uidMap = "0 " + std::to_string(::getuid()) + " 1";
    const std::string gidMap = "0 " + std::to_string(::getgid()) + " 1";
    server_ = ::fork();
    if (server_ < 0) fail("fork");
    if (server_ == 0) {
        // Its messages go to a file, shown when the mount fails.
        const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (out >= 0) {
            ::dup2(out, STDOUT_FILENO);
            ::dup2(out, STDERR_FILENO);
        }
        if (ownNamespace_) {
            const auto put = [](const char* file, const std::string& text) {
                const int fd = ::open(file, O_WRONLY);
                const bool ok = fd >= 0 && ::write(fd, text.data(), text.size()) ==
                                               static_cast<ssize_t>(text.size());
                if (fd >= 0) ::close(fd);
                return ok;
            };
            // The order counts: without privilege the kernel accepts a gid_map only after
            // setgroups has been denied, and the maps exist to be written only once the namespace
            // is made.
            if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0 ||
                !put("/proc/self/setgroups", "deny") || !put("/proc/self/uid_map", uidMap) ||
                !put("/proc/self/gid_map", gidMap)) {
                static constexpr char said[] = "cannot make a user and mount namespace\n";
                (void)!::write(STDERR_FILENO, said, sizeof said - 1);
                ::_exit(126);
            }
            // The mount goes with the namespace, which goes with this process.
            ::execl(STALL_FS_BINARY, STALL_FS_BINARY, mountedAt_.c_str(), "-f",
                    static_cast<char*>(nullptr));
        } else {
            // With auto_unmount the mount goes with the server, even when it is killed.
            ::execl(STALL_FS_BINARY, STALL_FS_BINARY, mountedAt_.c_str(), "-f", "-o",
                    "auto_unmount", static_cast<char*>(nullptr));
        }
        ::_exit(127);
    }
    // The mount is invisible in the test's own namespace, so it is reached through the server's
    // root: with pid 4321 and /tmp/d/mnt the path is /proc/4321/root/tmp/d/mnt.
    if (ownNamespace_) mountPoint_ = "/proc/" + std::to_string(server_) + "/root" + mountedAt_;
    const auto until = std::chrono::steady_clock::now() + 5s;
    for (;;) {
        struct stat inside = {};
        if (::stat(mountPoint_.c_str(), &inside) == 0 && inside.st_dev != outside.st_dev &&
            ::access((mountPoint_ + "/stall").c_str(), F_OK) == 0)
            return ::testing::AssertionSuccess();
        int status = 0;
        const bool ended = ::waitpid(server_, &status, WNOHANG) == server_;
        if (ended || std::chrono::steady_clock::now() > until) {
            // The server is already reaped, so the destructor must neither signal nor wait for
            // that pid. After a mere timeout it is still running and is left for the destructor to
            // end.
            if (ended) server_ = -1;
            std::string said;
            try {
                said = readFile(log);
            } catch (const std::exception&) {
            }
            return ::testing::AssertionFailure() << "stall_fs did not mount " << mountedAt_
                                                 << (ended ? " and ended" : "") << ": " << said;
        }
        ::usleep(10000);
    }
#endif
}

bool StallingFileSystem::stillMounted() const {
    // The fifth field of each line is the mount point, with blanks, tabs, line
    // ends and backslashes written as octal escapes.
    std::ifstream table("/proc/self/mountinfo");
    std::string line;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string field;
        for (int i = 0; i < 5 && fields >> field; ++i) {
        }
        std::string point;
        for (std::size_t i = 0; i < field.size(); ++i) {
            // Three octal digits follow the backslash: "\040" is parsed in base 8 as 32, a blank.
            // The loop then skips those digits.
            if (field[i] == '\\' && i + 3 < field.size()) {
                point += static_cast<char>(std::stoi(field.substr(i + 1, 3), nullptr, 8));
                i += 3;
            } else {
                point += field[i];
            }
        }
        if (point == mountedAt_) return true;
    }
    return false;
}

StallingFileSystem::~StallingFileSystem() {
    if (server_ < 0) return;
    try {
        // Released first, so that writes held by the stall can finish before the mount is taken
        // away. The control file may be gone already, and that error is dropped.
        resume();
    } catch (const std::exception&) {
    }
    // Lazily: a process that still has the log open does not keep it.
    if (!ownNamespace_) {
        if (const pid_t p = ::fork(); p == 0) {
            const int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, STDOUT_FILENO);
            ::dup2(null, STDERR_FILENO);
            ::execlp("fusermount3", "fusermount3", "-u", "-z", mountedAt_.c_str(),
                     static_cast<char*>(nullptr));
            ::_exit(127);
        } else if (p > 0) {
            int status = 0;
            ::waitpid(p, &status, 0);
        }
    }
    // Its end aborts every request still waiting in it, and ends its own
    // namespace with the mount in it.
    ::kill(server_, SIGTERM);
    // Gives the server two seconds to end by itself, then kills it. Both ways reap it, so no
    // zombie is left.
    const auto until = std::chrono::steady_clock::now() + 2s;
    int status = 0;
    while (::waitpid(server_, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > until) {
            ::kill(server_, SIGKILL);
            ::waitpid(server_, &status, 0);
            break;
        }
        ::usleep(5000);
    }
    // Root unmounts what fusermount3 could not.
    if (stillMounted()) ::umount2(mountedAt_.c_str(), MNT_DETACH);
    // Records a test failure without throwing, so a leftover mount is noticed even though this is
    // a destructor.
    EXPECT_FALSE(stillMounted()) << mountedAt_ << " is still mounted";
}

// The switch is a file inside the mounted file system, reached through mountPoint_, which also
// works when the mount lives in the server's namespace. It needs a successful mount first.
void StallingFileSystem::stall() { writeFile(mountPoint_ + "/stall", "1\n"); }

void StallingFileSystem::resume() { writeFile(mountPoint_ + "/stall", "0\n"); }

int StallingFileSystem::stuckWrites() const { return std::stoi(readFile(mountPoint_ + "/stuck")); }

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    std::ostringstream os;
    // An empty file inserts nothing and marks os as failed, but os.str() still returns the empty
    // string, so it is not taken for an error.
    os << in.rdbuf();
    return os.str();
}

void writeFile(const std::string& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + path);
}

}  // namespace e2e
