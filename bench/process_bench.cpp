// Whole-process figures of the built program in a pseudo-terminal, with GNU
// sleep run the same way beside it: processor time and memory over a wait,
// start-up, bytes on the terminal, the exit instant and the F10 latency.
//
// The e2e harness polls its children in 10 ms slices and reaps them itself,
// which is too coarse for millisecond figures and loses the rusage, so the
// children here are watched through a pidfd and reaped with wait4. The
// harness still supplies the terminal settings and the program paths.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "harness.h"

extern char** environ;

namespace {

// ---- clocks and numbers ------------------------------------------------------

double seconds(clockid_t id) {
    timespec ts{};
    clock_gettime(id, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}
double monoNow() { return seconds(CLOCK_MONOTONIC); }
double realNow() { return seconds(CLOCK_REALTIME); }

timespec toTimespec(double s) {
    s = std::max(s, 0.0);
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(s);
    ts.tv_nsec = static_cast<long>((s - static_cast<double>(ts.tv_sec)) * 1e9);
    return ts;
}

void sleepUntilReal(double instant) {
    timespec ts = toTimespec(instant);
    while (clock_nanosleep(CLOCK_REALTIME, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
    }
}

double median(std::vector<double> v) {
    if (v.empty()) return NAN;
    std::sort(v.begin(), v.end());
    std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double maxOf(const std::vector<double>& v) {
    return v.empty() ? NAN : *std::max_element(v.begin(), v.end());
}
double minOf(const std::vector<double>& v) {
    return v.empty() ? NAN : *std::min_element(v.begin(), v.end());
}

[[noreturn]] void fail(const std::string& what) {
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

std::string format(const char* fmt, double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, fmt, v);
    return buf;
}

// ---- children ----------------------------------------------------------------

std::string inPath(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::stringstream dirs(path ? path : "/usr/bin:/bin");
    for (std::string dir; std::getline(dirs, dir, ':');) {
        std::string candidate = dir + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    throw std::runtime_error("not found in PATH: " + name);
}

// The environment the e2e tests give the program, plus extras.
std::vector<std::string> environment(const std::map<std::string, std::string>& extra) {
    std::map<std::string, std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string_view entry(*e);
        auto eq = entry.find('=');
        if (eq != std::string_view::npos)
            env[std::string(entry.substr(0, eq))] = std::string(entry.substr(eq + 1));
    }
    env["TERM"] = "xterm-256color";
    env["LANG"] = "C.UTF-8";
    env["LC_ALL"] = "C.UTF-8";
    env.erase("LINES");
    env.erase("COLUMNS");
    for (const auto& [k, v] : extra) env[k] = v;
    std::vector<std::string> out;
    for (const auto& [k, v] : env) out.push_back(k + "=" + v);
    return out;
}

// The environment that shifts the program's wall clock by a whole number of
// seconds and leaves its monotonic clock alone.
std::map<std::string, std::string> shiftedClock(long offsetSeconds) {
    return {{"LD_PRELOAD", e2e::faketimePath},
            {"FAKETIME", (offsetSeconds >= 0 ? "+" : "") + std::to_string(offsetSeconds)},
            {"FAKETIME_DONT_FAKE_MONOTONIC", "1"}};
}

// The cells on screen once the banner and the first status line are drawn.
constexpr std::string_view bannerQuitLine = "F10 will quit the program.";
constexpr std::string_view statusMark = "...exiting at: ";

// A process that leads its own session on a fresh 25x80 pseudo-terminal.
class Child {
public:
    Child(const std::string& path, std::vector<std::string> args,
          const std::map<std::string, std::string>& extraEnv = {}) {
        termios settings = e2e::saneSettings();
        winsize ws{};
        ws.ws_row = 25;
        ws.ws_col = 80;
        int slave = -1;
        if (openpty(&master_, &slave, nullptr, &settings, &ws) < 0) fail("openpty");
        fcntl(master_, F_SETFD, FD_CLOEXEC);
        fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);

        args.insert(args.begin(), path);
        std::vector<std::string> env = environment(extraEnv);
        std::vector<char*> argv, envp;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);

        forkedAt = monoNow();
        pid_ = fork();
        if (pid_ < 0) fail("fork");
        if (pid_ == 0) {
            setsid();
            ioctl(slave, TIOCSCTTY, 0);
            for (int fd = 0; fd < 3; ++fd) dup2(slave, fd);
            if (slave > 2) close(slave);
            execve(path.c_str(), argv.data(), envp.data());
            _exit(127);
        }
        close(slave);
        pidfd_ = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
        if (pidfd_ < 0) fail("pidfd_open");
    }

    ~Child() {
        if (running()) end();
        if (master_ >= 0) close(master_);
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid() const { return pid_; }
    bool running() const { return pidfd_ >= 0; }
    bool exitedWith(int code) const { return WIFEXITED(status) && WEXITSTATUS(status) == code; }

    // Kills the process and reaps it, keeping its usage.
    void end() {
        if (!running()) return;
        kill(pid_, SIGKILL);
        pollfd p{pidfd_, POLLIN, 0};
        while (poll(&p, 1, -1) < 0 && errno == EINTR) {
        }
        reap(monoNow(), realNow());
    }

    void send(std::string_view bytes) {
        while (!bytes.empty()) {
            ssize_t n = write(master_, bytes.data(), bytes.size());
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) fail("write to the terminal");
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
    }

    bool rawMode() const {
        termios t{};
        return tcgetattr(master_, &t) == 0 && (t.c_lflag & ICANON) == 0;
    }

    // Bytes the terminal got in (from, to].
    std::size_t bytesBetween(double from, double to) const {
        std::size_t n = 0;
        for (const auto& [t, size] : chunks_)
            if (t > from && t <= to) n += size;
        return n;
    }

    // When the first bytes after `from` (monotonic) reached the terminal; -1: none.
    double firstOutputAfter(double from) const {
        for (const auto& [t, size] : chunks_)
            if (t > from) return t;
        return -1;
    }

    // Processor time of all threads so far (ns resolution, unlike /proc/<pid>/stat).
    double threadsRuntime() const {
        double total = 0;
        std::error_code ec;
        for (const auto& task :
             std::filesystem::directory_iterator("/proc/" + std::to_string(pid_) + "/task", ec)) {
            std::ifstream in(task.path() / "schedstat");
            unsigned long long ns = 0;
            if (in >> ns) total += static_cast<double>(ns) * 1e-9;
        }
        return total;
    }

    // Peak resident set of the running image, in KiB.
    double residentPeak() const {
        std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
        for (std::string line; std::getline(in, line);)
            if (line.rfind("VmHWM:", 0) == 0) return std::atof(line.c_str() + 6);
        return NAN;
    }

    double cpuSeconds() const {
        auto s = [](const timeval& tv) {
            return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) * 1e-6;
        };
        return s(usage.ru_utime) + s(usage.ru_stime);
    }

    double forkedAt = 0;
    double firstByteAt = -1;  // monotonic
    double frameAt = -1;      // banner and status line both on the terminal
    double exitedAt = -1;     // monotonic
    double exitedAtReal = -1;
    int status = 0;
    rusage usage{};

private:
    friend void pollOnce(const std::vector<Child*>& children, double until);

    void readOutput(double t) {
        char buf[65536];
        for (;;) {
            ssize_t n = read(master_, buf, sizeof buf);
            if (n > 0) {
                if (firstByteAt < 0) firstByteAt = t;
                output_.append(buf, static_cast<std::size_t>(n));
                chunks_.emplace_back(t, static_cast<std::size_t>(n));
                if (frameAt < 0 && output_.find(bannerQuitLine) != std::string::npos &&
                    output_.find(statusMark) != std::string::npos)
                    frameAt = t;
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && errno == EAGAIN) return;
            // EIO: nobody holds the terminal any more.
            close(master_);
            master_ = -1;
            return;
        }
    }

    void reap(double t, double tr) {
        exitedAt = t;
        exitedAtReal = tr;
        while (wait4(pid_, &status, 0, &usage) < 0 && errno == EINTR) {
        }
        close(pidfd_);
        pidfd_ = -1;
    }

    pid_t pid_ = -1;
    int pidfd_ = -1;
    int master_ = -1;
    std::string output_;
    std::vector<std::pair<double, std::size_t>> chunks_;
};

// One wait for any terminal output or end among the children, at most until the
// monotonic instant `until`. Times are taken as soon as the wait returns.
void pollOnce(const std::vector<Child*>& children, double until) {
    std::vector<pollfd> fds;
    std::vector<std::pair<Child*, bool>> owner;  // bool: the pidfd
    for (Child* c : children) {
        if (c->master_ >= 0) {
            fds.push_back({c->master_, POLLIN, 0});
            owner.emplace_back(c, false);
        }
        if (c->pidfd_ >= 0) {
            fds.push_back({c->pidfd_, POLLIN, 0});
            owner.emplace_back(c, true);
        }
    }
    timespec left = toTimespec(until - monoNow());
    int n = ppoll(fds.data(), fds.size(), &left, nullptr);
    double t = monoNow();
    double tr = realNow();
    if (n < 0 && errno != EINTR) fail("ppoll");
    for (std::size_t i = 0; n > 0 && i < fds.size(); ++i) {
        if (!fds[i].revents) continue;
        auto [c, isPidfd] = owner[i];
        if (isPidfd) {
            // Read what it left on the terminal first, so that an exit is
            // never mistaken for the start of output.
            if (c->master_ >= 0) c->readOutput(t);
            c->reap(t, tr);
        } else if (c->master_ >= 0) {
            c->readOutput(t);
        }
    }
}

// False when `done` still fails after `timeout` seconds.
bool pumpUntil(const std::vector<Child*>& children, double timeout,
               const std::function<bool()>& done) {
    double until = monoNow() + timeout;
    while (!done()) {
        if (monoNow() >= until) return false;
        pollOnce(children, until);
    }
    return true;
}

bool pumpUntil(Child& child, double timeout, const std::function<bool()>& done) {
    return pumpUntil(std::vector<Child*>{&child}, timeout, done);
}

// A target that the clock will not reach while a run lasts.
std::string farTarget() {
    time_t later = time(nullptr) + 6 * 3600;
    tm local{};
    localtime_r(&later, &local);
    char buf[8];
    std::snprintf(buf, sizeof buf, "%02d:%02d", local.tm_hour, local.tm_min);
    return buf;
}

// hh:mm of the local minute that starts at `boundary` (epoch seconds).
std::string minuteText(double boundary) {
    time_t t = static_cast<time_t>(std::llround(boundary));
    tm local{};
    localtime_r(&t, &local);
    char buf[8];
    std::snprintf(buf, sizeof buf, "%02d:%02d", local.tm_hour, local.tm_min);
    return buf;
}

std::string program() { return e2e::programPath; }

// ---- the figures ---------------------------------------------------------------

struct Row {
    std::string figure;
    std::string torvanel;
    std::string sleep;
    std::string goal;
    std::string verdict;
};

std::vector<Row> rows;
std::vector<std::string> notes;

std::string sampleNote(const std::string& what, const std::vector<double>& v, const char* unit,
                       double scale = 1.0) {
    std::ostringstream os;
    os << what << " (n=" << v.size() << "): min " << format("%.3f", minOf(v) * scale) << ", median "
       << format("%.3f", median(v) * scale) << ", max " << format("%.3f", maxOf(v) * scale) << " "
       << unit;
    return os.str();
}

constexpr int waitRuns = 5;
constexpr double waitSeconds = 10.0;

// Processor time, memory and terminal traffic: torvanel and `sleep 10` side by
// side, every run at once (the machine has cores enough, and both are idle by
// design). torvanel is killed 10 s after its first frame.
void waitFigures() {
    std::string sleepPath = inPath("sleep");
    std::vector<std::unique_ptr<Child>> waits, sleeps;
    std::string target = farTarget();
    for (int i = 0; i < waitRuns; ++i) {
        waits.push_back(std::make_unique<Child>(program(), std::vector<std::string>{target}));
        sleeps.push_back(std::make_unique<Child>(sleepPath, std::vector<std::string>{"10"}));
    }
    std::vector<Child*> all;
    for (auto& c : waits) all.push_back(c.get());
    for (auto& c : sleeps) all.push_back(c.get());

    std::map<Child*, double> peak, waitingFrom, waitingCpuFrom, endedAt, waitingCpu;
    double limit = monoNow() + waitSeconds + 10;
    for (;;) {
        double now = monoNow();
        double next = now + 0.25;
        bool any = false;
        for (auto& s : sleeps) {
            if (!s->running()) continue;
            any = true;
            // Its image is settled long before its end.
            double sample = s->forkedAt + waitSeconds - 1;
            if (now >= sample && !peak.count(s.get())) peak[s.get()] = s->residentPeak();
            if (now < sample) next = std::min(next, sample);
        }
        for (auto& w : waits) {
            Child* c = w.get();
            if (!c->running()) continue;
            any = true;
            if (c->frameAt < 0) continue;
            if (!waitingFrom.count(c)) {
                waitingFrom[c] = now;
                waitingCpuFrom[c] = c->threadsRuntime();
            }
            double stop = c->frameAt + waitSeconds;
            if (now < stop) {
                next = std::min(next, stop);
                continue;
            }
            peak[c] = c->residentPeak();
            waitingCpu[c] = (c->threadsRuntime() - waitingCpuFrom[c]) / (now - waitingFrom[c]);
            endedAt[c] = now;
            c->end();
        }
        if (!any) break;
        if (now > limit) throw std::runtime_error("a wait run did not end");
        pollOnce(all, next);
    }

    std::vector<double> cpuWait, cpuSleep, cpuSteady, hwmWait, hwmSleep, rssWait, rssSleep, bps,
        sleepBps;
    for (auto& c : waits) {
        if (c->frameAt < 0) throw std::runtime_error("torvanel drew no status line");
        if (WIFEXITED(c->status))
            throw std::runtime_error("torvanel ended during the wait by itself");
        double wall = c->exitedAt - c->forkedAt;
        cpuWait.push_back(c->cpuSeconds() / wall * 100);
        cpuSteady.push_back(waitingCpu[c.get()] * 100);
        hwmWait.push_back(peak[c.get()] / 1024);
        rssWait.push_back(static_cast<double>(c->usage.ru_maxrss) / 1024);
        double to = endedAt[c.get()];
        bps.push_back(static_cast<double>(c->bytesBetween(c->frameAt, to)) / (to - c->frameAt));
    }
    for (auto& c : sleeps) {
        if (!c->exitedWith(0)) throw std::runtime_error("sleep 10 failed");
        double wall = c->exitedAt - c->forkedAt;
        cpuSleep.push_back(c->cpuSeconds() / wall * 100);
        hwmSleep.push_back(peak[c.get()] / 1024);
        rssSleep.push_back(static_cast<double>(c->usage.ru_maxrss) / 1024);
        sleepBps.push_back(static_cast<double>(c->bytesBetween(c->forkedAt, c->exitedAt)) / wall);
    }
    double cpu = median(cpuWait);
    rows.push_back({"Processor time over a 10 s wait (utime+stime, % of one core)",
                    format("%.4f %%", cpu), format("%.4f %%", median(cpuSleep)), "< 0.5 %",
                    cpu < 0.5 ? "met" : "missed"});
    rows.push_back({"Processor time after the first frame only (schedstat of its threads)",
                    format("%.4f %%", median(cpuSteady)), "", "", ""});
    rows.push_back({"Peak resident memory (VmHWM of the running image)",
                    format("%.2f MiB", median(hwmWait)), format("%.2f MiB", median(hwmSleep)), "",
                    ""});
    rows.push_back({"Peak resident memory (ru_maxrss from wait4)",
                    format("%.2f MiB", median(rssWait)), format("%.2f MiB", median(rssSleep)), "",
                    ""});
    double rate = median(bps);
    rows.push_back({"Bytes to the terminal per second while waiting", format("%.1f B/s", rate),
                    format("%.1f B/s", median(sleepBps)), "< 40 B/s",
                    rate < 40 ? "met" : "missed"});
    notes.push_back(sampleNote("processor time, torvanel", cpuWait, "%"));
    notes.push_back(sampleNote("processor time, sleep 10", cpuSleep, "%"));
    notes.push_back(sampleNote("bytes per second", bps, "B/s"));
}

constexpr int startRuns = 20;

// Start-up: fork/exec to the first byte and to the whole first frame on the
// terminal, against the whole life of `sleep 0`.
void startFigures() {
    std::string sleepPath = inPath("sleep");
    std::string target = farTarget();
    std::vector<double> firstByte, firstFrame, sleepLife;
    for (int i = -1; i < startRuns; ++i) {  // run -1 warms the caches
        {
            Child c(program(), {target});
            if (!pumpUntil(c, 5, [&] { return c.frameAt >= 0 || !c.running(); }))
                throw std::runtime_error("torvanel drew nothing within 5 s");
            if (c.frameAt < 0) throw std::runtime_error("torvanel ended before its first frame");
            if (i >= 0) {
                firstByte.push_back(c.firstByteAt - c.forkedAt);
                firstFrame.push_back(c.frameAt - c.forkedAt);
            }
        }
        Child s(sleepPath, {"0"});
        if (!pumpUntil(s, 5, [&] { return !s.running(); }) || !s.exitedWith(0))
            throw std::runtime_error("sleep 0 failed");
        if (i >= 0) sleepLife.push_back(s.exitedAt - s.forkedAt);
    }
    rows.push_back({"Start-up: fork/exec to the first byte on the terminal",
                    format("%.2f ms", median(firstByte) * 1e3),
                    format("%.2f ms (sleep 0, fork/exec to exit)", median(sleepLife) * 1e3), "",
                    ""});
    rows.push_back({"Start-up: fork/exec to the whole first frame",
                    format("%.2f ms", median(firstFrame) * 1e3), "", "", ""});
    notes.push_back(sampleNote("first byte", firstByte, "ms", 1e3));
    notes.push_back(sampleNote("first frame", firstFrame, "ms", 1e3));
    notes.push_back(sampleNote("sleep 0 life", sleepLife, "ms", 1e3));
}

constexpr int keyRuns = 20;

// F10 written to the terminal until the process has ended. The key
// goes in at varying points of the half-second rest.
void keyFigure() {
    std::string target = farTarget();
    std::vector<double> latency, lastFrame;
    for (int i = 0; i < keyRuns; ++i) {
        Child c(program(), {target});
        if (!pumpUntil(c, 5, [&] { return (c.frameAt >= 0 && c.rawMode()) || !c.running(); }) ||
            !c.running())
            throw std::runtime_error("torvanel did not start waiting");
        double pause = 0.05 + static_cast<double>((i * 137) % 500) / 1000.0;
        pumpUntil(c, pause, [] { return false; });
        double sent = monoNow();
        c.send(e2e::key::f10);
        if (!pumpUntil(c, 5, [&] { return !c.running(); }))
            throw std::runtime_error("F10 did not end torvanel");
        if (!c.exitedWith(0)) throw std::runtime_error("F10 ended torvanel with a failure");
        latency.push_back(c.exitedAt - sent);
        // Its last frame (the cursor shown again) comes before the ending proper.
        if (double t = c.firstOutputAfter(sent); t >= 0) lastFrame.push_back(t - sent);
    }
    double m = median(latency) * 1e3;
    rows.push_back({"F10 to the end of the process (median of " + std::to_string(keyRuns) + ")",
                    format("%.3f ms", m), "", "< 5 ms", m < 5 ? "met" : "missed"});
    rows.push_back({"F10 to its last frame on the terminal",
                    format("%.3f ms", median(lastFrame) * 1e3), "", "", ""});
    notes.push_back(sampleNote("F10 to the end", latency, "ms", 1e3));
    notes.push_back(sampleNote("F10 to the last frame", lastFrame, "ms", 1e3));
}

// The exit instant: `count` copies whose wall clock is shifted by `offset`
// whole seconds wait for `boundary` (epoch seconds in their own time). Each
// error is the real instant minus the real instant at which their rounded
// clock reaches that minute, half a second before it.
struct ExitErrors {
    std::vector<double> end;         // the process has ended
    std::vector<double> statusLine;  // its last status line reached the terminal
};

ExitErrors exitErrors(int count, long offset, double boundary) {
    std::vector<std::unique_ptr<Child>> runs;
    std::vector<Child*> all;
    std::string target = minuteText(boundary);
    for (int i = 0; i < count; ++i) {
        runs.push_back(std::make_unique<Child>(
            program(), std::vector<std::string>{target},
            offset != 0 ? shiftedClock(offset) : std::map<std::string, std::string>{}));
        all.push_back(runs.back().get());
    }
    double expected = boundary - 0.5 - static_cast<double>(offset);
    double timeout = expected - realNow() + 5;
    if (!pumpUntil(all, timeout, [&] {
            return std::none_of(all.begin(), all.end(), [](Child* c) { return c->running(); });
        }))
        throw std::runtime_error("torvanel did not end at its target");
    ExitErrors errors;
    for (Child* c : all) {
        if (!c->exitedWith(0)) throw std::runtime_error("torvanel ended with a failure");
        errors.end.push_back(c->exitedAtReal - expected);
        // The line before the last one was drawn half a second earlier.
        double realToMono = c->exitedAt - c->exitedAtReal;
        if (double t = c->firstOutputAfter(expected + realToMono - 0.25); t >= 0)
            errors.statusLine.push_back(t - realToMono - expected);
    }
    return errors;
}

constexpr int shiftedRuns = 7;
constexpr int realRuns = 5;

void exitFigure() {
    // Each shifted run starts 2.5 to 3.5 s before its instant, whatever the time.
    std::vector<double> shifted, lines;
    for (int i = 0; i < shiftedRuns; ++i) {
        double now = realNow();
        double intoMinute = std::fmod(now, 60.0);
        long offset = (56 - static_cast<long>(intoMinute) + 60) % 60;
        if (offset == 0) offset = 60;  // still shifted, as the others are
        double boundary = (std::floor((now + static_cast<double>(offset)) / 60.0) + 1) * 60.0;
        ExitErrors e = exitErrors(1, offset, boundary);
        shifted.insert(shifted.end(), e.end.begin(), e.end.end());
        lines.insert(lines.end(), e.statusLine.begin(), e.statusLine.end());
    }
    // The real clock, unshifted: several copies wait for the next minute.
    double now = realNow();
    double boundary = (std::floor((now + 3.5) / 60.0) + 1) * 60.0;
    sleepUntilReal(boundary - 0.5 - 2.5);
    ExitErrors e = exitErrors(realRuns, 0, boundary);
    std::vector<double> real = e.end;
    lines.insert(lines.end(), e.statusLine.begin(), e.statusLine.end());

    std::vector<double> both = shifted;
    both.insert(both.end(), real.begin(), real.end());
    double m = median(both) * 1e3;
    rows.push_back(
        {"Exit instant - rounded minute (hh:mm-1:59.50), median of " + std::to_string(both.size()),
         format("%+.3f ms", m), "", "< 2 ms", std::fabs(m) < 2 ? "met" : "missed"});
    rows.push_back({"Exit instant error, clock shifted by libfaketime, " +
                        std::to_string(shifted.size()) + " runs",
                    format("%+.3f ms", median(shifted) * 1e3), "", "", ""});
    rows.push_back(
        {"Exit instant error, real clock, " + std::to_string(real.size()) + " copies at one minute",
         format("%+.3f ms", median(real) * 1e3), "", "", ""});
    rows.push_back({"Last status line on the terminal - rounded minute, all runs",
                    format("%+.3f ms", median(lines) * 1e3), "", "", ""});
    notes.push_back(sampleNote("exit error, shifted clock", shifted, "ms", 1e3));
    notes.push_back(sampleNote("exit error, real clock", real, "ms", 1e3));
    notes.push_back(sampleNote("last status line", lines, "ms", 1e3));
}

void printTable() {
    std::printf("| Figure | torvanel | GNU sleep | Goal | Result |\n|---|---|---|---|---|\n");
    for (const auto& r : rows)
        std::printf("| %s | %s | %s | %s | %s |\n", r.figure.c_str(), r.torvanel.c_str(),
                    r.sleep.c_str(), r.goal.c_str(), r.verdict.c_str());
    std::printf("\nSamples:\n\n");
    for (const auto& n : notes) std::printf("- %s\n", n.c_str());
}

}  // namespace

int main() {
    signal(SIGPIPE, SIG_IGN);
    try {
        std::fprintf(stderr, "process_bench: %s\n", e2e::programPath);
        std::fprintf(stderr, "waiting 10 s, %d runs of each at once...\n", waitRuns);
        waitFigures();
        std::fprintf(stderr, "start-up, %d runs of each...\n", startRuns);
        startFigures();
        std::fprintf(stderr, "F10, %d runs...\n", keyRuns);
        keyFigure();
        std::fprintf(stderr, "exit instant, %d shifted runs, then %d at the next real minute...\n",
                     shiftedRuns, realRuns);
        exitFigure();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "process_bench: %s\n", e.what());
        printTable();
        return 1;
    }
    printTable();
    return 0;
}
