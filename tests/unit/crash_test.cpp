// Crashes of any thread give the terminal back, a stack overflow among them: a
// child takes a pseudo-terminal as the program does, crashes on its own thread
// or a writer's, and the parent reads what the child left in it.
#include "platform/crash.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <string>

#include "platform/background_writer.h"
#include "platform/terminal.h"
#include "platform/terminal_answers.h"
#include "platform/terminal_modes.h"

// AddressSanitizer gives every thread an alternate signal stack of its own,
// which would hide a thread that never made one.
extern "C" const char* __asan_default_options() { return "use_sigaltstack=0"; }

namespace torvanel {
namespace {

// The child's exit code where the fault cannot be had here.
constexpr int cannotFault = 77;

volatile bool neverTrue = false;

// Each frame holds a buffer the compiler may not drop, and the call is not the
// last thing a frame does, so the recursion cannot become a loop.
int recurse(int depth) {
    volatile char frame[512];
    frame[0] = static_cast<char>(depth);
    if (neverTrue) return frame[0];
    return recurse(depth + 1) + frame[0];
}

void overflowTheStack() { recurse(0); }

void hitABreakpoint() {
#if defined(__x86_64__) || defined(__i386__)
    __asm__ volatile("int3");
#elif defined(__aarch64__)
    __asm__ volatile("brk #0");
#else
    _exit(cannotFault);
#endif
}

// A seccomp filter that traps one call nobody else makes; every call here is
// native, so the filter need not check the architecture.
void makeABarredCall() {
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_acct, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_TRAP),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0)
        _exit(cannotFault);
    syscall(SYS_acct, nullptr);
}

// The fault a writer's thread makes in its first write.
void (*writerFault)() = nullptr;

ssize_t faultingWrite(int, const void*, std::size_t) {
    writerFault();
    return -1;
}

struct CrashCase {
    const char* name;
    void (*crash)();
    int signal;
    bool onWriterThread;
};

class CrashOfAThread : public ::testing::TestWithParam<CrashCase> {};

TEST_P(CrashOfAThread, DiesOfItWithTheTerminalGivenBack) {
    const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    char name[128];
    ASSERT_EQ(ptsname_r(master, name, sizeof name), 0);
    // Ours, so that the settings can be read after the child has gone.
    const int slave = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(slave, 0);
    termios before{};
    ASSERT_EQ(tcgetattr(slave, &before), 0);
    ASSERT_NE(before.c_lflag & ICANON, 0u);

    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Its own session, with the pty as its controlling terminal.
        setsid();
        const int controlling = open(name, O_RDWR);
        if (controlling < 0) _exit(1);
        setenv("TERM", "xterm", 1);
        auto terminal = Terminal::open();
        if (!terminal) _exit(2);
        TerminalAnswers answers;
        TerminalModes modes(terminal.get(), answers);
        modes.take();
        if (!terminal->raw()) _exit(3);
        modes.displayShows(true, DisplayModes{});  // the first frame hid the cursor
        installCrashHandlers();
        if (!GetParam().onWriterThread) {
            GetParam().crash();
            _exit(4);
        }
        writerFault = GetParam().crash;
        BackgroundWriter writer(open("/dev/null", O_WRONLY), 0, faultingWrite);
        writer.offer("x");
        sleep(10);
        _exit(5);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    if (WIFEXITED(status) && WEXITSTATUS(status) == cannotFault)
        GTEST_SKIP() << "this system does not let the child fault this way";
    ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << WEXITSTATUS(status);
    EXPECT_EQ(WTERMSIG(status), GetParam().signal);

    termios after{};
    ASSERT_EQ(tcgetattr(slave, &after), 0);
    EXPECT_EQ(after.c_iflag, before.c_iflag);
    EXPECT_EQ(after.c_oflag, before.c_oflag);
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    EXPECT_EQ(after.c_cflag, before.c_cflag);

    std::string shown;
    char buffer[256];
    pollfd p{master, POLLIN, 0};
    while (poll(&p, 1, 0) > 0 && (p.revents & POLLIN)) {
        const ssize_t n = read(master, buffer, sizeof buffer);
        if (n <= 0) break;
        shown.append(buffer, static_cast<std::size_t>(n));
    }
    EXPECT_NE(shown.find("\x1b[?25h"), std::string::npos) << "the cursor is not shown";
    close(slave);
    close(master);
}

INSTANTIATE_TEST_SUITE_P(
    , CrashOfAThread,
    ::testing::Values(CrashCase{"StackOverflow", overflowTheStack, SIGSEGV, false},
                      // Ending signals that may also be faults.
                      CrashCase{"Breakpoint", hitABreakpoint, SIGTRAP, false},
                      CrashCase{"BarredCall", makeABarredCall, SIGSYS, false},
                      CrashCase{"WriterStackOverflow", overflowTheStack, SIGSEGV, true},
                      CrashCase{"WriterBreakpoint", hitABreakpoint, SIGTRAP, true},
                      CrashCase{"WriterBarredCall", makeABarredCall, SIGSYS, true}),
    [](const auto& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace torvanel
