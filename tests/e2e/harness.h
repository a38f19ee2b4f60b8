// End-to-end harness: runs a program in a pseudo-terminal that a real emulator
// (libvterm) reads, or headless with pipes and files, and reports what it drew,
// how it ended and what it left in the terminal.
//
// Every wait has a deadline and polls the screen, the streams and the child, so a
// broken program fails a test instead of hanging it. Destructors kill and reap.
#pragma once

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <termios.h>
#include <vterm.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace torvanel::testing_support {
class VtermScreen;
}

namespace e2e {

using namespace std::chrono_literals;
using Duration = std::chrono::milliseconds;

// Generous: the program under test is built with sanitizers.
inline constexpr Duration defaultTimeout = 10s;

#ifdef TORVANEL_BINARY
inline constexpr const char* programPath = TORVANEL_BINARY;
#else
inline constexpr const char* programPath = "";
#endif
// The same program for runs left without a free descriptor (ulimit -n): where
// the suite uses UBSan, built without its vptr check, which needs a pipe.
#ifdef TORVANEL_FEW_DESCRIPTORS_BINARY
inline constexpr const char* fewDescriptorsProgramPath = TORVANEL_FEW_DESCRIPTORS_BINARY;
#else
inline constexpr const char* fewDescriptorsProgramPath = programPath;
#endif
#ifdef FAKETIME_LIBRARY
inline constexpr const char* faketimePath = FAKETIME_LIBRARY;
#else
inline constexpr const char* faketimePath = "";
#endif

// Byte sequences an xterm sends for keys in its default modes.
// Seconds of the steady clock since start.
double secondsSince(std::chrono::steady_clock::time_point start);

// Where the kernel refuses TIOCSTI, keys left over are dropped and nothing can
// be read back.
bool keysCanBeGivenBack();

namespace key {
inline constexpr std::string_view enter = "\r";
inline constexpr std::string_view tab = "\t";
inline constexpr std::string_view backspace = "\x7f";
inline constexpr std::string_view escape = "\x1b";
inline constexpr std::string_view up = "\x1b[A";
inline constexpr std::string_view down = "\x1b[B";
inline constexpr std::string_view right = "\x1b[C";
inline constexpr std::string_view left = "\x1b[D";
inline constexpr std::string_view home = "\x1b[H";
inline constexpr std::string_view end = "\x1b[F";
inline constexpr std::string_view insert = "\x1b[2~";
inline constexpr std::string_view del = "\x1b[3~";
inline constexpr std::string_view pageUp = "\x1b[5~";
inline constexpr std::string_view pageDown = "\x1b[6~";
inline constexpr std::string_view f1 = "\x1bOP";
inline constexpr std::string_view f2 = "\x1bOQ";
inline constexpr std::string_view f3 = "\x1bOR";
inline constexpr std::string_view f4 = "\x1bOS";
inline constexpr std::string_view f5 = "\x1b[15~";
inline constexpr std::string_view f6 = "\x1b[17~";
inline constexpr std::string_view f7 = "\x1b[18~";
inline constexpr std::string_view f8 = "\x1b[19~";
inline constexpr std::string_view f9 = "\x1b[20~";
inline constexpr std::string_view f10 = "\x1b[21~";
inline constexpr std::string_view f11 = "\x1b[23~";
inline constexpr std::string_view f12 = "\x1b[24~";
inline constexpr std::string_view ctrlC = "\x03";
inline constexpr std::string_view ctrlQ = "\x11";
inline constexpr std::string_view ctrlS = "\x13";
inline constexpr std::string_view ctrlZ = "\x1a";
}  // namespace key

// Where one standard stream of the child goes.
struct Redirect {
    enum class Kind {
        terminal,  // the pty slave (pty sessions only)
        file,      // stdin: read from path; stdout/stderr: created or truncated
        pipe,      // stdin: fed by the test; stdout/stderr: captured by the test
        null,      // /dev/null
        closed,    // the descriptor is not open in the child
        given,     // a copy of a descriptor of the test's (a socket)
    };
    Kind kind = Kind::terminal;
    std::string path;
    std::string input;  // pipe on stdin: bytes written at start
    int fd = -1;        // given: the test's descriptor, which it keeps

    static Redirect terminal() { return {}; }
    static Redirect file(std::string p) { return {Kind::file, std::move(p), {}}; }
    static Redirect pipe(std::string initialInput = {}) {
        return {Kind::pipe, {}, std::move(initialInput)};
    }
    static Redirect null() { return {Kind::null, {}, {}}; }
    static Redirect closed() { return {Kind::closed, {}, {}}; }
    static Redirect given(int fd) { return {Kind::given, {}, {}, fd}; }
};

// How the child holds the pseudo-terminal.
enum class TerminalMode {
    // A foreground job under a tiny shell that leads the session: the way a user
    // runs the program. Job-control stops work and the parent sees stops.
    foregroundJob,
    // The program itself leads the session. Its process group is orphaned, so the
    // kernel discards SIGTSTP, SIGTTIN and SIGTTOU that would stop it.
    sessionLeader,
    // New session without a controlling terminal; the standard streams still reach
    // the pty, so /dev/tty fails but isatty on them succeeds.
    notControlling,
};

struct RunOptions {
    std::string program = programPath;  // without '/': looked up in PATH
    std::vector<std::string> args;      // after argv[0]
    std::optional<std::string> argv0;   // default: program
    int rows = 25;
    int cols = 80;
    // Added or overridden on top of the test's environment; nullopt unsets.
    // Defaults applied first: TERM=xterm-256color, LANG=LC_ALL=C.UTF-8, no
    // LINES/COLUMNS.
    std::map<std::string, std::optional<std::string>> env;
    // libfaketime start time, e.g. "@2026-12-22 16:33:58": the clock starts there
    // and runs on at normal speed. Monotonic time stays real.
    std::optional<std::string> fakeTime;
    // nullopt: the pty (sessions) or null/pipe/pipe (headless).
    std::optional<Redirect> in, out, err;
    TerminalMode terminal = TerminalMode::foregroundJob;
    // Settings of the terminal when the program starts; default: a sane cooked
    // terminal as an xterm in a UTF-8 locale gives one.
    std::optional<termios> initialSettings;
    // Bytes the emulator takes before the program starts, as what ran before it
    // left the terminal (e.g. "\x1b[2 q" for a steady block cursor).
    std::string terminalBefore;
    // False: the emulator does not answer requests (device attributes, status
    // strings, cursor reports), as a terminal that knows none of them.
    bool terminalAnswers = true;
    // The emulator knows no request for a status string (DECRQSS) and shows
    // what follows its introducer as text at the cursor, as some terminals do.
    bool printsStatusRequests = false;
    // For runPiped: the child is killed when it runs longer.
    Duration timeout = defaultTimeout;
    // RLIMIT_FSIZE for the program, in bytes, as `ulimit -f` sets it.
    std::optional<std::uint64_t> fileSizeLimit;

    // /bin/sh -c command.
    static RunOptions shell(std::string command);
};

// The cooked settings a fresh terminal starts with unless the test says otherwise.
termios saneSettings();

// Equal in every field a program can change; the message lists the differences.
::testing::AssertionResult sameSettings(const termios& expected, const termios& actual);
std::string describeSettings(const termios& t);

struct Exit {
    bool exited = false;  // false: still running when the wait gave up
    int code = -1;        // exit status when it returned from main or called exit
    int signal = 0;       // the signal that ended it, 0 when it exited normally
    bool coreDumped = false;

    bool exitedWith(int c) const { return exited && signal == 0 && code == c; }
    bool killedBy(int s) const { return exited && signal == s; }
    std::string describe() const;
};
std::ostream& operator<<(std::ostream& os, const Exit& e);

// A child process with its standard streams; base of PtySession, and the
// headless runner on its own (new session, no controlling terminal).
class Process {
public:
    explicit Process(const RunOptions& options);
    virtual ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    // The program's process (not the shell that holds a foreground job).
    pid_t pid() const { return programPid_; }
    // Sends a signal to the program.
    void kill(int sig);

    // Reads everything that arrives for that long.
    void pump(Duration d);
    // Pumps until pred holds; checks it at least every few milliseconds.
    ::testing::AssertionResult waitFor(const std::function<bool()>& pred,
                                       Duration timeout = defaultTimeout);
    // Pumps until the program ends; then reads what is left of its output.
    Exit waitExit(Duration timeout = defaultTimeout);
    bool running() const { return !exit_.exited; }
    const Exit& exitStatus() const { return exit_; }
    // Stopped by a signal and not continued since (stopSignal says by which).
    bool stopped() const { return stopSignal_ != 0; }
    int stopSignal() const { return stopSignal_; }

    // User and system time of the child and of the processes it reaped (in a
    // foreground job, the holding shell and the program), once it is reaped.
    std::optional<std::chrono::microseconds> processorTime() const { return processorTime_; }

    // Captured stdout/stderr when they are pipes.
    const std::string& stdoutBytes() const { return stdout_; }
    const std::string& stderrBytes() const { return stderr_; }
    // stdin pipe: queue bytes (written as the child reads), or close it.
    void writeStdin(std::string_view bytes);
    void closeStdin();
    // Closes our end of the stdout pipe, so the child's writes fail with EPIPE.
    void closeStdout();

    // The state shown when a wait fails.
    virtual std::string describeState() const;

protected:
    struct PtySetup;
    Process() = default;
    void start(const RunOptions& options, const PtySetup* pty);
    // Also read while pumping; the caller owns fd.
    void watch(int fd, std::function<void(std::string_view)> sink);
    void unwatch(int fd);
    // Runs before each poll, for writes that wait for room.
    virtual void onPollCycle() {}
    void killAndReap();

private:
    struct Source {
        int fd;
        std::function<void(std::string_view)> sink;
        bool owned;
    };
    void pollOnce(Duration slice);
    void readSource(Source& s);
    void readRelay();
    void flushStdin();
    void updateChild();
    void handleStatus(int status);
    void drainAfterExit();
    void reaped(const ::rusage& usage);

    pid_t childPid_ = -1;    // our direct child (the holding shell in foregroundJob)
    pid_t programPid_ = -1;  // the program
    bool relayMode_ = false;
    int relayFd_ = -1;  // the holding shell reports the program's wait statuses here
    std::string relayBuffer_;
    bool childReaped_ = false;
    std::optional<std::chrono::microseconds> processorTime_;
    Exit exit_;
    int stopSignal_ = 0;
    std::vector<Source> sources_;
    std::size_t received_ = 0;
    int stdinFd_ = -1;
    std::string stdinPending_;
    bool closeStdinWhenFlushed_ = false;
    int stdoutFd_ = -1;
    std::string stdout_, stderr_;
};

struct PipedResult {
    Exit exit;
    std::string stdoutBytes;
    std::string stderrBytes;
};
// Runs headless (new session, no terminal); kills it after options.timeout.
PipedResult runPiped(const RunOptions& options);

struct Position {
    int row;  // 1-based
    int col;  // 1-based
    bool operator==(const Position&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Position& p);

struct Color {
    bool isDefault = true;
    int index = -1;  // palette index when the program chose one, -1 for RGB or default
    std::uint8_t red = 0, green = 0, blue = 0;
};

struct Cell {
    std::string text;  // UTF-8; " " for an empty cell
    Color fg, bg;
    bool bold = false, underline = false, blink = false, reverse = false;
};

// The program in a pseudo-terminal of rows x cols read by libvterm.
class PtySession : public Process {
public:
    explicit PtySession(const RunOptions& options);
    ~PtySession() override;

    // Bytes typed on the keyboard. Until the program takes the terminal they are
    // echoed and line-buffered, as on a real one: waitForRawMode() first.
    void send(std::string_view bytes);
    // A key as libvterm encodes it in the modes the program has set.
    void sendKey(VTermKey key, VTermModifier mod = VTERM_MOD_NONE);
    void sendChar(std::uint32_t codepoint, VTermModifier mod = VTERM_MOD_NONE);
    // Resizes the terminal; the program's process group gets SIGWINCH.
    void resize(int rows, int cols);
    // Closes the terminal as a window closing does: the session gets SIGHUP.
    void hangUp();
    // Stops and restarts the terminal's output (tcflow), as Scroll Lock on the
    // Linux console or a stalled connection does: writes to it take nothing.
    void suspendOutput();
    void resumeOutput();

    int rows() const { return rows_; }
    int cols() const { return cols_; }
    // Row r (1-based) as UTF-8, trailing blanks trimmed; rowUntrimmed keeps them.
    std::string row(int r) const;
    std::string rowUntrimmed(int r) const;
    // count cells from (r, c), untrimmed.
    std::string text(int r, int c, int count) const;
    // All rows, trimmed, joined with '\n'.
    std::string screenText() const;
    Cell cell(int r, int c) const;
    bool screenContains(std::string_view s) const;
    // Lines that scrolled off the top, oldest first, trimmed.
    const std::vector<std::string>& scrollback() const { return scrollback_; }

    Position cursor() const;
    bool cursorVisible() const;
    int cursorShape() const;  // VTERM_PROP_CURSORSHAPE_*
    bool cursorBlink() const;
    bool altScreen() const;
    int bellCount() const;
    const std::string& rawOutput() const { return raw_; }

    ::testing::AssertionResult waitForText(int r, std::string_view s,
                                           Duration timeout = defaultTimeout);
    ::testing::AssertionResult waitForScreenText(std::string_view s,
                                                 Duration timeout = defaultTimeout);
    // Until the terminal has no canonical input (the program took it over).
    ::testing::AssertionResult waitForRawMode(Duration timeout = defaultTimeout);

    // The terminal's settings now, and as they were when the program started.
    termios terminalSettings() const;
    const termios& expectedInitialSettings() const { return initialSettings_; }
    // Foreground process group of the terminal.
    pid_t foregroundGroup() const;

    // What the next reader of the terminal gets: its whole input queue, an
    // unfinished line included, taken out of the queue. Call after the end;
    // while the program runs this would steal its keys.
    std::string readBackInput();

    int masterFd() const { return master_; }
    std::string describeState() const override;
    // Numbered rows, for failure messages.
    std::string screenDump() const;

private:
    void feed(std::string_view bytes);
    std::string showStatusRequestsAsText(std::string_view bytes);
    void onPollCycle() override;
    void flushMaster();

    int rows_ = 25, cols_ = 80;
    int master_ = -1;
    int slave_ = -1;  // our own open of the slave: keeps its input queue after the end
    termios initialSettings_{};
    std::unique_ptr<torvanel::testing_support::VtermScreen> terminal_;
    std::string toMaster_;  // typed keys and replies not yet taken by the terminal
    std::string raw_;
    std::vector<std::string> scrollback_;
    bool answers_ = true;
    bool feeding_ = false;  // the emulator's output now answers the program
    bool printsStatusRequests_ = false;
    std::string heldBack_;  // the start of a status request, split off by a read
};

// A directory removed with its contents at the end of the test.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(std::string_view name) const;

private:
    std::string path_;
};

// A FUSE file system (tests/support/stall_fs) mounted in a directory of its
// own: its log file takes writes until stall(), after which every write to it
// hangs until resume(), a fatal signal to the writer, or the unmount. The end
// resumes, unmounts and ends its server, whatever the test did, and fails the
// test if the mount is still there after.
//
// A user other than root unmounts through fusermount3, which cannot without
// /etc/mtab (a bare root has none); there the file system is mounted in a user
// and mount namespace of the server's own, which goes away with the server,
// and reached through /proc/PID/root.
class StallingFileSystem {
public:
    // Why it cannot be mounted here (not built, no /dev/fuse, or no way to
    // unmount it); nullopt where it can.
    static std::optional<std::string> unavailable();

    StallingFileSystem() = default;
    ~StallingFileSystem();
    StallingFileSystem(const StallingFileSystem&) = delete;
    StallingFileSystem& operator=(const StallingFileSystem&) = delete;

    ::testing::AssertionResult mount();
    std::string logFile() const { return mountPoint_ + "/hold.log"; }
    void stall();
    void resume();
    // How many writes to the log file hang now.
    int stuckWrites() const;

private:
    // Whether fusermount3 can unmount what it mounts for this user.
    static bool fusermountCanUnmount();
    bool stillMounted() const;

    TempDir dir_;
    std::string mountedAt_;   // the mount point, as the server sees it
    std::string mountPoint_;  // the same, as this process reaches it
    bool ownNamespace_ = false;
    pid_t server_ = -1;
};

std::string readFile(const std::string& path);
void writeFile(const std::string& path, std::string_view bytes);

}  // namespace e2e
