// Whole-process figures of the built program in a pseudo-terminal, with GNU
// sleep run the same way beside it: processor time, wake-ups and memory over a
// wait, start-up, bytes on the terminal, the exit instant and the F10 latency,
// the last two also with the terminal's output suspended.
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
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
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
#include <thread>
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

// Linear interpolation between the closest ranks; q in [0, 1].
double quantile(std::vector<double> v, double q) {
    if (v.empty()) return NAN;
    std::sort(v.begin(), v.end());
    double pos = q * static_cast<double>(v.size() - 1);
    auto lo = static_cast<std::size_t>(pos);
    std::size_t hi = std::min(lo + 1, v.size() - 1);
    return v[lo] + (v[hi] - v[lo]) * (pos - static_cast<double>(lo));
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
        args.insert(args.begin(), path);
        std::vector<std::string> env = environment(extraEnv);
        std::vector<char*> argv, envp;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        start([&] { execve(path.c_str(), argv.data(), envp.data()); });
    }

    ~Child() {
        if (running()) end();
        resumeOutput();
        if (master_ >= 0) close(master_);
        close(slave_);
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
        return tcgetattr(slave_, &t) == 0 && (t.c_lflag & ICANON) == 0;
    }

    // The terminal's settings are those it was started with.
    bool settingsRestored() const {
        termios t{};
        return tcgetattr(slave_, &t) == 0 && e2e::sameSettings(initialSettings_, t);
    }

    // The terminal stops taking output, as Scroll Lock or a stalled connection
    // makes it; the bench's own open of the slave keeps the terminal alive.
    void suspendOutput() {
        if (tcflow(slave_, TCOOFF) < 0) fail("tcflow(TCOOFF)");
        outputStopped_ = true;
        suspendedAt = monoNow();
    }
    void resumeOutput() {
        if (outputStopped_ && tcflow(slave_, TCOON) == 0) outputStopped_ = false;
    }
    bool suspended() const { return suspendedAt >= 0; }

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

    // Context switches and run time of all threads so far. A thread that sleeps
    // and wakes again counts one voluntary switch; a preempted one counts one
    // involuntary switch.
    struct Activity {
        double at = 0;       // monotonic
        double runtime = 0;  // s
        double voluntary = 0;
        double involuntary = 0;
        double mainThread = 0;  // switches of the thread that runs main()
        double switches() const { return voluntary + involuntary; }
    };
    Activity activity() const {
        Activity a;
        std::error_code ec;
        std::string mainTask = std::to_string(pid_);
        for (const auto& task :
             std::filesystem::directory_iterator("/proc/" + std::to_string(pid_) + "/task", ec)) {
            std::ifstream stat(task.path() / "schedstat");
            unsigned long long ns = 0;
            if (stat >> ns) a.runtime += static_cast<double>(ns) * 1e-9;
            std::ifstream counts(task.path() / "status");
            double own = 0;
            for (std::string line; std::getline(counts, line);) {
                std::istringstream fields(line);
                std::string name;
                double n = 0;
                if (!(fields >> name >> n)) continue;
                if (name == "voluntary_ctxt_switches:") {
                    a.voluntary += n;
                    own += n;
                } else if (name == "nonvoluntary_ctxt_switches:") {
                    a.involuntary += n;
                    own += n;
                }
            }
            if (task.path().filename() == mainTask) a.mainThread += own;
        }
        a.at = monoNow();
        return a;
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
    double firstByteAt = -1;     // monotonic
    double frameAt = -1;         // banner and status line both on the terminal
    std::size_t frameBytes = 0;  // everything read up to then
    double exitedAt = -1;        // monotonic
    double exitedAtReal = -1;
    double suspendedAt = -1;  // monotonic; -1: output never suspended
    int status = 0;
    rusage usage{};

private:
    friend void pollOnce(const std::vector<Child*>& children, double until);

    void start(const std::function<void()>& inChild) {
        termios settings = e2e::saneSettings();
        winsize ws{};
        ws.ws_row = 25;
        ws.ws_col = 80;
        if (openpty(&master_, &slave_, nullptr, &settings, &ws) < 0) fail("openpty");
        fcntl(master_, F_SETFD, FD_CLOEXEC);
        fcntl(slave_, F_SETFD, FD_CLOEXEC);
        fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
        if (tcgetattr(slave_, &initialSettings_) < 0) fail("tcgetattr");

        forkedAt = monoNow();
        pid_ = fork();
        if (pid_ < 0) fail("fork");
        if (pid_ == 0) {
            setsid();
            ioctl(slave_, TIOCSCTTY, 0);
            for (int fd = 0; fd < 3; ++fd) dup2(slave_, fd);
            // Nothing of the bench's other terminals, also where no exec follows.
            close_range(3, ~0U, 0);
            inChild();
            _exit(127);
        }
        pidfd_ = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
        if (pidfd_ < 0) fail("pidfd_open");
    }

    void readOutput(double t) {
        char buf[65536];
        for (;;) {
            ssize_t n = read(master_, buf, sizeof buf);
            if (n > 0) {
                if (firstByteAt < 0) firstByteAt = t;
                output_.append(buf, static_cast<std::size_t>(n));
                chunks_.emplace_back(t, static_cast<std::size_t>(n));
                if (frameAt < 0 && output_.find(bannerQuitLine) != std::string::npos &&
                    output_.find(statusMark) != std::string::npos) {
                    frameAt = t;
                    frameBytes = output_.size();
                }
                answerRequests();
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

    // Answers the device attributes request as an xterm does, at once. A
    // terminal that never answers would hold every ending for as long as the
    // program awaits the answer. The keyboard protocol's query goes
    // unanswered, as in xterm.
    void answerRequests() {
        constexpr std::string_view request = "\x1b[c";
        for (;;) {
            std::size_t at = output_.find(request, scanned_);
            if (at == std::string::npos) break;
            scanned_ = at + request.size();
            send("\x1b[?62;22c");
        }
        // A request split between two reads is found on the next one.
        scanned_ =
            std::max(scanned_, output_.size() - std::min(output_.size(), request.size() - 1));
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
    int slave_ = -1;  // the bench's own open: keeps the terminal after the end
    termios initialSettings_{};
    bool outputStopped_ = false;
    std::string output_;
    std::size_t scanned_ = 0;  // output_ before this has no request left unanswered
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

// False when `done` still fails after `timeout` seconds. `done` is asked again
// at least every `slice` seconds, for a state that no output announces (the
// terminal's settings).
bool pumpUntil(const std::vector<Child*>& children, double timeout,
               const std::function<bool()>& done, double slice = INFINITY) {
    double until = monoNow() + timeout;
    while (!done()) {
        double now = monoNow();
        if (now >= until) return false;
        pollOnce(children, std::min(until, now + slice));
    }
    return true;
}

bool pumpUntil(Child& child, double timeout, const std::function<bool()>& done,
               double slice = INFINITY) {
    return pumpUntil(std::vector<Child*>{&child}, timeout, done, slice);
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

// The floors: C programs that each do only what one figure needs. With
// TORVANEL_FLOOR=cxx-runtime the same programs with the shared C++ runtime
// loaded stand in for them (built beside them as minimal_cxx_runtime_*).
std::string floorPath(const char* path) {
    const char* kind = std::getenv("TORVANEL_FLOOR");
    if (!kind || std::string_view(kind) != "cxx-runtime") return path;
    std::string p = path;
    const std::size_t name = p.rfind("minimal_");
    return p.insert(name + 8, "cxx_runtime_");
}
const std::string minimalSteady = floorPath(MINIMAL_STEADY);
const std::string minimalExit = floorPath(MINIMAL_EXIT_INSTANT);
const std::string minimalF10 = floorPath(MINIMAL_F10);
const std::string minimalFirstOutput = floorPath(MINIMAL_FIRST_OUTPUT);

// ---- the figures ---------------------------------------------------------------

struct Row {
    std::string figure;
    std::string torvanel;
    std::string minimal;
    std::string gap;
    std::string goal;
    std::string verdict;
    std::string sleep = {};  // GNU sleep, where it has a figure
};

std::vector<Row> rows;
std::vector<std::string> notes;

std::string sampleNote(const std::string& what, const std::vector<double>& v, const char* unit,
                       double scale = 1.0) {
    std::ostringstream os;
    os << what << " (n=" << v.size() << "): min " << format("%.3f", minOf(v) * scale)
       << ", quartiles " << format("%.3f", quantile(v, 0.25) * scale) << " / "
       << format("%.3f", median(v) * scale) << " / " << format("%.3f", quantile(v, 0.75) * scale)
       << ", max " << format("%.3f", maxOf(v) * scale) << " " << unit;
    return os.str();
}

std::string verdict(bool met) { return met ? "met" : "missed"; }
std::string ratio(double program, double floor) { return format("%.3fx", program / floor); }

// Runs with the terminal's output suspended against the same runs on a working
// terminal: the same when the suspended runs' median lies within the range of
// the working ones and three in four of them are no later than the slowest
// working run. A median alone would hide a share of runs that all come late
// by one fixed bound.
std::string sameWithinSpread(const std::vector<double>& working,
                             const std::vector<double>& suspended) {
    double m = median(suspended);
    double upper = quantile(suspended, 0.75);
    bool same = m >= minOf(working) && m <= maxOf(working) && upper <= maxOf(working);
    return verdict(same) + " (difference of medians " +
           format("%+.3f", (m - median(working)) * 1e3) + " ms; upper quartile " +
           format("%.3f", upper * 1e3) + " ms, working runs " +
           format("%.3f", minOf(working) * 1e3) + " to " + format("%.3f", maxOf(working) * 1e3) +
           " ms)";
}

// A latency of the program against its floor's, both medians in seconds: met
// when the program is at most 0.1 ms later.
void latencyRow(const std::string& figure, double program, double floor) {
    double gap = (program - floor) * 1e3;
    rows.push_back({figure, format("%.3f ms", program * 1e3), format("%.3f ms", floor * 1e3),
                    format("%+.3f ms", gap), "<= +0.1 ms", verdict(gap <= 0.1)});
}

constexpr int waitRuns = 8;
constexpr double waitSeconds = 22.0;    // the whole length of each run
constexpr double settleSeconds = 1.0;   // skipped after the first frame (others: after fork)
constexpr double steadySeconds = 20.0;  // the steady state sampled after that

// Processor time, wake-ups, memory and terminal traffic: torvanel, its steady
// floor and `sleep 22` side by side, every run at once (the machine has cores
// enough, and all are idle by design). torvanel is killed 22 s after its first
// frame, the floor 22 s after its fork.
void waitFigures() {
    std::string sleepPath = inPath("sleep");
    std::vector<std::unique_ptr<Child>> waits, floors, sleeps;
    std::string target = farTarget();
    for (int i = 0; i < waitRuns; ++i) {
        waits.push_back(std::make_unique<Child>(program(), std::vector<std::string>{target}));
        floors.push_back(std::make_unique<Child>(minimalSteady, std::vector<std::string>{}));
        sleeps.push_back(std::make_unique<Child>(
            sleepPath, std::vector<std::string>{format("%.0f", waitSeconds)}));
    }
    std::vector<Child*> all;
    for (auto* group : {&waits, &floors, &sleeps})
        for (auto& c : *group) all.push_back(c.get());

    // The steady span of each child, and its peak memory taken at the span's end.
    struct Watch {
        std::optional<Child::Activity> from, to;
        double peak = NAN;
    };
    std::map<Child*, Watch> watch;
    double limit = monoNow() + waitSeconds + 10;
    for (;;) {
        double now = monoNow();
        double next = now + 0.25;
        bool any = false;
        auto sample = [&](Child* c, double start) {
            Watch& w = watch[c];
            double from = start + settleSeconds;
            double to = from + steadySeconds;
            if (!w.from && now >= from) w.from = c->activity();
            if (!w.from) next = std::min(next, from);
            if (w.from && !w.to && now >= to) {
                w.to = c->activity();
                w.peak = c->residentPeak();
            }
            if (!w.to) next = std::min(next, to);
        };
        // Kills `c` once it has waited waitSeconds from `start`.
        auto stopAfter = [&](Child* c, double start) {
            double stop = start + waitSeconds;
            if (now < stop)
                next = std::min(next, stop);
            else
                c->end();
        };
        for (auto& s : sleeps) {
            if (!s->running()) continue;
            any = true;
            sample(s.get(), s->forkedAt);
        }
        for (auto& f : floors) {
            Child* c = f.get();
            if (!c->running()) continue;
            any = true;
            sample(c, c->forkedAt);
            stopAfter(c, c->forkedAt);
        }
        for (auto& p : waits) {
            Child* c = p.get();
            if (!c->running()) continue;
            any = true;
            if (c->frameAt < 0) continue;
            sample(c, c->frameAt);
            stopAfter(c, c->frameAt);
        }
        if (!any) break;
        if (now > limit) throw std::runtime_error("a wait run did not end");
        pollOnce(all, next);
    }

    struct Rates {
        std::vector<double> cpu, steadyCpu, wakeUps, involuntary, mainThread, hwm, rss, bps;
    };
    auto collect = [&](Rates& r, Child* c) {
        const Watch& w = watch[c];
        if (!w.from || !w.to) throw std::runtime_error("a wait run ended before its steady span");
        double span = w.to->at - w.from->at;
        r.cpu.push_back(c->cpuSeconds() / (c->exitedAt - c->forkedAt) * 100);
        r.steadyCpu.push_back((w.to->runtime - w.from->runtime) / span * 1e6);
        r.wakeUps.push_back((w.to->switches() - w.from->switches()) / span);
        r.involuntary.push_back((w.to->involuntary - w.from->involuntary) / span);
        r.mainThread.push_back((w.to->mainThread - w.from->mainThread) / span);
        r.hwm.push_back(w.peak / 1024);
        r.rss.push_back(static_cast<double>(c->usage.ru_maxrss) / 1024);
        r.bps.push_back(static_cast<double>(c->bytesBetween(w.from->at, w.to->at)) / span);
    };
    Rates t, f, s;
    for (auto& c : waits) {
        if (c->frameAt < 0) throw std::runtime_error("torvanel drew no status line");
        if (WIFEXITED(c->status))
            throw std::runtime_error("torvanel ended during the wait by itself");
        collect(t, c.get());
    }
    for (auto& c : floors) {
        if (WIFEXITED(c->status)) throw std::runtime_error("the minimal steady wait failed");
        collect(f, c.get());
        if (f.bps.back() <= 0) throw std::runtime_error("the minimal steady wait drew nothing");
    }
    for (auto& c : sleeps) {
        if (!c->exitedWith(0)) throw std::runtime_error("sleep failed");
        collect(s, c.get());
    }
    auto otherThreads = [](const Rates& r) {
        std::vector<double> other;
        for (std::size_t i = 0; i < r.wakeUps.size(); ++i)
            other.push_back(r.wakeUps[i] - r.mainThread[i]);
        return other;
    };
    auto split = [&](const Rates& r) {
        return format("%.2f", median(r.mainThread)) + " / " +
               format("%.2f", median(otherThreads(r))) + " / " +
               format("%.2f", median(r.involuntary));
    };

    double cpu = median(t.cpu);
    rows.push_back(
        {format("Processor time over a %.0f s wait (utime+stime, %% of one core)", waitSeconds),
         format("%.4f %%", cpu), format("%.4f %%", median(f.cpu)), ratio(cpu, median(f.cpu)),
         "< 0.5 %", verdict(cpu < 0.5), format("%.4f %%", median(s.cpu))});
    double steady = median(t.steadyCpu), steadyFloor = median(f.steadyCpu);
    rows.push_back({"Processor time per second while waiting (schedstat, all threads)",
                    format("%.1f µs/s", steady), format("%.1f µs/s", steadyFloor),
                    ratio(steady, steadyFloor), "<= 1.15x", verdict(steady <= 1.15 * steadyFloor),
                    format("%.1f µs/s", median(s.steadyCpu))});
    // Compared as printed: a run's rate is a count over a span of about 10 s.
    double wake = std::round(median(t.wakeUps) * 100) / 100;
    double wakeFloor = std::round(median(f.wakeUps) * 100) / 100;
    rows.push_back({"Wake-ups per second while waiting (context switches, all threads)",
                    format("%.2f /s", wake), format("%.2f /s", wakeFloor),
                    format("%+.2f /s", wake - wakeFloor), "<= +0.1 /s",
                    verdict(wake <= wakeFloor + 0.1 + 1e-9), format("%.2f /s", median(s.wakeUps))});
    rows.push_back({"Wake-ups per second: main thread / other threads / involuntary", split(t),
                    split(f), "", "", ""});
    double hwm = median(t.hwm), hwmFloor = median(f.hwm);
    rows.push_back({"Peak resident memory (VmHWM of the running image)", format("%.2f MiB", hwm),
                    format("%.2f MiB", hwmFloor), format("%+.2f MiB", hwm - hwmFloor),
                    "<= +0.3 MiB", verdict(hwm - hwmFloor <= 0.3),
                    format("%.2f MiB", median(s.hwm))});
    double rss = median(t.rss), rssFloor = median(f.rss);
    rows.push_back({"Peak resident memory (ru_maxrss from wait4)", format("%.2f MiB", rss),
                    format("%.2f MiB", rssFloor), format("%+.2f MiB", rss - rssFloor),
                    "<= +0.3 MiB", verdict(rss - rssFloor <= 0.3),
                    format("%.2f MiB", median(s.rss))});
    double rate = median(t.bps), rateFloor = median(f.bps);
    rows.push_back({"Bytes to the terminal per second while waiting", format("%.1f B/s", rate),
                    format("%.1f B/s", rateFloor), format("%+.1f B/s", rate - rateFloor),
                    "< 40 B/s", verdict(rate < 40), format("%.1f B/s", median(s.bps))});
    notes.push_back(sampleNote("processor time over the wait, torvanel", t.cpu, "%"));
    notes.push_back(sampleNote("processor time over the wait, minimal", f.cpu, "%"));
    notes.push_back(sampleNote("processor time over the wait, sleep", s.cpu, "%"));
    notes.push_back(sampleNote("processor time per second, steady, torvanel", t.steadyCpu, "µs/s"));
    notes.push_back(sampleNote("processor time per second, steady, minimal", f.steadyCpu, "µs/s"));
    notes.push_back(sampleNote("processor time per second, steady, sleep", s.steadyCpu, "µs/s"));
    notes.push_back(sampleNote("wake-ups per second, torvanel", t.wakeUps, "/s"));
    notes.push_back(sampleNote("wake-ups per second, minimal", f.wakeUps, "/s"));
    notes.push_back(sampleNote("wake-ups per second, sleep", s.wakeUps, "/s"));
    notes.push_back(sampleNote("peak RSS VmHWM, torvanel", t.hwm, "MiB"));
    notes.push_back(sampleNote("peak RSS VmHWM, minimal", f.hwm, "MiB"));
    notes.push_back(sampleNote("bytes per second, torvanel", t.bps, "B/s"));
    notes.push_back(sampleNote("bytes per second, minimal", f.bps, "B/s"));
}

constexpr int startRuns = 20;

// Start-up: fork/exec to the first byte and to the whole first frame on the
// terminal, torvanel and its floor in turn, beside the whole life of `sleep 0`.
void startFigures() {
    std::string sleepPath = inPath("sleep");
    std::string target = farTarget();
    struct Starts {
        std::vector<double> firstByte, firstFrame;
        std::size_t frameBytes = 0;
    };
    auto start = [&](const std::string& path, const char* name, bool keep, Starts& into) {
        Child c(path, {target});
        if (!pumpUntil(c, 5, [&] { return c.frameAt >= 0 || !c.running(); }))
            throw std::runtime_error(std::string(name) + " drew nothing within 5 s");
        if (c.frameAt < 0)
            throw std::runtime_error(std::string(name) + " ended before its first frame");
        if (!keep) return;
        into.firstByte.push_back(c.firstByteAt - c.forkedAt);
        into.firstFrame.push_back(c.frameAt - c.forkedAt);
        into.frameBytes = c.frameBytes;
    };
    Starts t, f;
    std::vector<double> sleepLife;
    for (int i = -1; i < startRuns; ++i) {  // run -1 warms the caches
        // Which of the two goes first alternates, so neither always follows sleep.
        if (i % 2 == 0) {
            start(program(), "torvanel", i >= 0, t);
            start(minimalFirstOutput, "the minimal first output", i >= 0, f);
        } else {
            start(minimalFirstOutput, "the minimal first output", i >= 0, f);
            start(program(), "torvanel", i >= 0, t);
        }
        Child s(sleepPath, {"0"});
        if (!pumpUntil(s, 5, [&] { return !s.running(); }) || !s.exitedWith(0))
            throw std::runtime_error("sleep 0 failed");
        if (i >= 0) sleepLife.push_back(s.exitedAt - s.forkedAt);
    }
    double first = median(t.firstByte), firstFloor = median(f.firstByte);
    rows.push_back({"Start-up: fork/exec to the first byte on the terminal",
                    format("%.3f ms", first * 1e3), format("%.3f ms", firstFloor * 1e3),
                    ratio(first, firstFloor), "<= 1.2x", verdict(first <= 1.2 * firstFloor),
                    format("%.3f ms (sleep 0, fork/exec to exit)", median(sleepLife) * 1e3)});
    double frame = median(t.firstFrame), frameFloor = median(f.firstFrame);
    rows.push_back({"Start-up: fork/exec to the whole first frame", format("%.3f ms", frame * 1e3),
                    format("%.3f ms", frameFloor * 1e3), ratio(frame, frameFloor), "<= 1.2x",
                    verdict(frame <= 1.2 * frameFloor)});
    rows.push_back(
        {"First frame on the terminal, bytes", std::to_string(t.frameBytes),
         std::to_string(f.frameBytes),
         format("%+.0f", static_cast<double>(t.frameBytes) - static_cast<double>(f.frameBytes)), "",
         ""});
    notes.push_back(sampleNote("first byte, torvanel", t.firstByte, "ms", 1e3));
    notes.push_back(sampleNote("first byte, minimal", f.firstByte, "ms", 1e3));
    notes.push_back(sampleNote("first frame, torvanel", t.firstFrame, "ms", 1e3));
    notes.push_back(sampleNote("first frame, minimal", f.firstFrame, "ms", 1e3));
    notes.push_back(sampleNote("sleep 0 life", sleepLife, "ms", 1e3));
}

constexpr int keyRuns = 20;  // of each kind

struct KeyTimes {
    std::vector<double> end;        // F10 written to the process ended
    std::vector<double> lastFrame;  // F10 written to its last frame on the terminal
    // Output suspended: whether a status line had waited 100 ms or more when
    // the key went in, for each entry of `end`.
    std::vector<bool> lineWaiting;
};

// Whether an instant x.50 of the real clock lies in (from, to].
bool turnBetween(double from, double to) { return std::floor(to - 0.5) + 0.5 > from; }

// One press of F10 `pause` seconds after the program starts waiting, on a
// working terminal or on one whose output is suspended from then on. The
// floor draws nothing, so only its raw mode says it is waiting.
void pressF10(bool floor, double pause, bool suspend, KeyTimes& times) {
    std::string name = floor ? "the minimal F10" : "torvanel";
    Child c(floor ? minimalF10 : program(),
            floor ? std::vector<std::string>{} : std::vector<std::string>{farTarget()});
    auto waiting = [&] { return ((floor || c.frameAt >= 0) && c.rawMode()) || !c.running(); };
    if (!pumpUntil(c, 5, waiting, 0.001) || !c.running())
        throw std::runtime_error(name + " did not start waiting");
    if (suspend) c.suspendOutput();
    double suspendedReal = realNow();
    pumpUntil(c, pause, [] { return false; });
    double sent = monoNow();
    double sentReal = realNow();
    c.send(e2e::key::f10);
    if (!pumpUntil(c, 5, [&] { return !c.running(); }))
        throw std::runtime_error("F10 did not end " + name);
    c.resumeOutput();
    if (!c.exitedWith(0)) throw std::runtime_error("F10 ended " + name + " with a failure");
    if (!c.settingsRestored())
        throw std::runtime_error("F10 left the terminal's settings changed by " + name);
    times.end.push_back(c.exitedAt - sent);
    // The status line turns at every x.50; one that the terminal did not take
    // has waited since then.
    times.lineWaiting.push_back(suspend && turnBetween(suspendedReal, sentReal - 0.1));
    // Its last frame (the cursor shown again) comes before the ending proper.
    if (double t = c.firstOutputAfter(sent); !floor && !suspend && t >= 0)
        times.lastFrame.push_back(t - sent);
}

// F10 written to the terminal until the process has ended: torvanel on a
// working terminal, its floor, and torvanel on a suspended terminal in turn.
// The key goes in at varying points of the rest of a second between two turns
// of the clock text. The floor writes nothing, so a suspended terminal would
// change nothing for it.
void keyFigure() {
    KeyTimes working, floor, suspended;
    for (int i = 0; i < keyRuns; ++i) {
        double pause = 0.05 + static_cast<double>((i * 137) % 1000) / 1000.0;
        pressF10(false, pause, false, working);
        pressF10(true, pause, false, floor);
        pressF10(false, pause, true, suspended);
    }
    std::vector<double> waited, fresh;
    for (std::size_t i = 0; i < suspended.end.size(); ++i)
        (suspended.lineWaiting[i] ? waited : fresh).push_back(suspended.end[i]);
    latencyRow("F10 to the end of the process (median of " + std::to_string(keyRuns) + ")",
               median(working.end), median(floor.end));
    rows.push_back({"F10 to its last frame on the terminal",
                    format("%.3f ms", median(working.lastFrame) * 1e3), "", "", "", ""});
    rows.push_back({"F10 to the end, output suspended (median of " + std::to_string(keyRuns) + ")",
                    format("%.3f ms", median(suspended.end) * 1e3), "", "",
                    "as on a working terminal", sameWithinSpread(working.end, suspended.end)});
    rows.push_back({"... of them: a status line had waited 100 ms or more (" +
                        std::to_string(waited.size()) + " runs)",
                    format("%.3f ms", median(waited) * 1e3), "", "", "", ""});
    rows.push_back(
        {"... of them: nothing had waited that long (" + std::to_string(fresh.size()) + " runs)",
         format("%.3f ms", median(fresh) * 1e3), "", "", "", ""});
    notes.push_back(sampleNote("F10 to the end", working.end, "ms", 1e3));
    notes.push_back(sampleNote("F10 to the end, minimal", floor.end, "ms", 1e3));
    notes.push_back(sampleNote("F10 to the last frame", working.lastFrame, "ms", 1e3));
    notes.push_back(sampleNote("F10 to the end, output suspended", suspended.end, "ms", 1e3));
    notes.push_back(sampleNote("F10 to the end, output suspended, a status line waiting 100 ms",
                               waited, "ms", 1e3));
    notes.push_back(
        sampleNote("F10 to the end, output suspended, nothing waiting 100 ms", fresh, "ms", 1e3));
}

// The exit instant: copies whose wall clock is shifted by `offset` whole
// seconds wait for `boundary` (epoch seconds in their own time). Each error is
// the real instant the process ended minus the real instant at which their
// rounded clock reaches that minute, half a second before it.
struct ExitErrors {
    std::vector<double> end;           // working terminal
    std::vector<double> endSuspended;  // output suspended once the first frame is in
    std::vector<double> statusLine;    // working: its last status line reached the terminal
    std::vector<double> floor;         // the minimal program, which draws nothing
};

struct ExitRuns {
    int working = 0;
    int suspended = 0;
    int floor = 0;
};

void exitErrors(ExitRuns n, long offset, double boundary, ExitErrors& errors) {
    std::vector<std::unique_ptr<Child>> runs;
    std::vector<Child*> all;
    std::string target = minuteText(boundary);
    auto env = offset != 0 ? shiftedClock(offset) : std::map<std::string, std::string>{};
    enum Kind { working, suspended, floor };
    std::vector<Kind> kinds;
    // One of each kind in turn, so that they start as alike as they can.
    for (int i = 0; i < std::max({n.working, n.suspended, n.floor}); ++i) {
        if (i < n.working) kinds.push_back(working);
        if (i < n.floor) kinds.push_back(floor);
        if (i < n.suspended) kinds.push_back(suspended);
    }
    for (Kind k : kinds) {
        runs.push_back(std::make_unique<Child>(k == floor ? minimalExit : program(),
                                               std::vector<std::string>{target}, env));
        all.push_back(runs.back().get());
    }
    double expected = boundary - 0.5 - static_cast<double>(offset);
    double until = monoNow() + (expected - realNow()) + 5;
    for (;;) {
        for (std::size_t i = 0; i < all.size(); ++i)
            if (kinds[i] == suspended && all[i]->running() && all[i]->frameAt >= 0 &&
                !all[i]->suspended())
                all[i]->suspendOutput();
        if (std::none_of(all.begin(), all.end(), [](Child* c) { return c->running(); })) break;
        if (monoNow() >= until) throw std::runtime_error("a run did not end at its target");
        pollOnce(all, until);
    }
    for (Child* c : all) c->resumeOutput();
    for (std::size_t i = 0; i < all.size(); ++i) {
        Child* c = all[i];
        std::string name = kinds[i] == floor ? "the minimal exit" : "torvanel";
        if (!c->exitedWith(0)) throw std::runtime_error(name + " ended with a failure");
        if (!c->settingsRestored())
            throw std::runtime_error(name + " left the terminal's settings changed");
        double error = c->exitedAtReal - expected;
        if (kinds[i] == floor) {
            errors.floor.push_back(error);
            continue;
        }
        if (kinds[i] == suspended) {
            if (!c->suspended() || c->suspendedAt >= c->exitedAt)
                throw std::runtime_error("torvanel ended before its output was suspended");
            errors.endSuspended.push_back(error);
            continue;
        }
        errors.end.push_back(error);
        // The line before the last one was drawn a second earlier.
        double realToMono = c->exitedAt - c->exitedAtReal;
        if (double t = c->firstOutputAfter(expected + realToMono - 0.25); t >= 0)
            errors.statusLine.push_back(t - realToMono - expected);
    }
}

constexpr int shiftedRuns = 7;  // of each kind
constexpr int realRuns = 5;     // of each kind

void exitFigure() {
    // Each shifted run starts 1.5 to 2.5 s before its instant, whatever the
    // time: torvanel on a working terminal, its floor, torvanel on a suspended
    // terminal in turn.
    ExitErrors shifted;
    for (int i = 0; i < 3 * shiftedRuns; ++i) {
        double now = realNow();
        double intoMinute = std::fmod(now, 60.0);
        long offset = (57 - static_cast<long>(intoMinute) + 60) % 60;
        if (offset == 0) offset = 60;  // still shifted, as the others are
        double boundary = (std::floor((now + static_cast<double>(offset)) / 60.0) + 1) * 60.0;
        ExitRuns one;
        (i % 3 == 0 ? one.working : i % 3 == 1 ? one.floor : one.suspended) = 1;
        exitErrors(one, offset, boundary, shifted);
    }
    // The real clock, unshifted: copies of every kind wait for the next minute.
    double now = realNow();
    double boundary = (std::floor((now + 3.5) / 60.0) + 1) * 60.0;
    sleepUntilReal(boundary - 0.5 - 2.5);
    ExitErrors real;
    exitErrors({realRuns, realRuns, realRuns}, 0, boundary, real);

    auto joined = [](std::vector<double> a, const std::vector<double>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    std::vector<double> working = joined(shifted.end, real.end);
    std::vector<double> suspended = joined(shifted.endSuspended, real.endSuspended);
    std::vector<double> floor = joined(shifted.floor, real.floor);
    std::vector<double> lines = joined(shifted.statusLine, real.statusLine);
    auto signedMs = [](double s) { return format("%+.3f ms", s * 1e3); };
    double m = median(working), mFloor = median(floor);
    rows.push_back(
        {"Exit instant against hh:mm - 0.5 s, median of " + std::to_string(working.size()),
         signedMs(m), signedMs(mFloor), signedMs(m - mFloor), "<= +0.1 ms",
         verdict(m - mFloor <= 0.1e-3)});
    rows.push_back({"Exit instant error, clock shifted by libfaketime, " +
                        std::to_string(shifted.end.size()) + " runs",
                    signedMs(median(shifted.end)), signedMs(median(shifted.floor)),
                    signedMs(median(shifted.end) - median(shifted.floor)), "", ""});
    rows.push_back({"Exit instant error, real clock, " + std::to_string(real.end.size()) +
                        " copies at one minute",
                    signedMs(median(real.end)), signedMs(median(real.floor)),
                    signedMs(median(real.end) - median(real.floor)), "", ""});
    rows.push_back({"Last status line on the terminal against hh:mm - 0.5 s, all runs",
                    signedMs(median(lines)), "", "", "", ""});
    rows.push_back({"Exit instant, output suspended, median of " + std::to_string(suspended.size()),
                    signedMs(median(suspended)), "", "", "as on a working terminal",
                    sameWithinSpread(working, suspended)});
    notes.push_back(sampleNote("exit error, shifted clock", shifted.end, "ms", 1e3));
    notes.push_back(sampleNote("exit error, shifted clock, minimal", shifted.floor, "ms", 1e3));
    notes.push_back(sampleNote("exit error, real clock", real.end, "ms", 1e3));
    notes.push_back(sampleNote("exit error, real clock, minimal", real.floor, "ms", 1e3));
    notes.push_back(sampleNote("last status line", lines, "ms", 1e3));
    notes.push_back(
        sampleNote("exit error, shifted clock, output suspended", shifted.endSuspended, "ms", 1e3));
    notes.push_back(
        sampleNote("exit error, real clock, output suspended", real.endSuspended, "ms", 1e3));
}

// ---- a long line on standard input --------------------------------------------

// One headless run of `torvanel h` (its own session, no terminal) with `in` as
// its standard input and /dev/null as its output. Seconds from fork to reap.
double usageRun(int in, int& status) {
    const std::string path = program();
    const double start = monoNow();
    const pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork");
    if (pid == 0) {
        setsid();
        dup2(in, STDIN_FILENO);
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, STDOUT_FILENO);
        dup2(null, STDERR_FILENO);
        execl(path.c_str(), path.c_str(), "h", static_cast<char*>(nullptr));
        _exit(127);
    }
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return monoNow() - start;
}

void writeAllTo(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

std::string readRest(int fd) {
    std::string rest;
    char buf[4096];
    for (;;) {
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return rest;
        rest.append(buf, static_cast<std::size_t>(n));
    }
}

// 10 MiB on standard input: a line without an end, and a line whose end is
// followed by what belongs to the next reader, from a pipe, a file and a
// socket. The program reads a pipe no further than the line's end.
enum class Feed { pipe, file, socket };

struct FeedRun {
    double seconds = 0;
    std::string rest;  // what the next reader found
    int status = 0;
};

FeedRun feedRun(Feed feed, const std::string& bytes) {
    FeedRun r;
    if (feed == Feed::file) {
        char name[] = "/tmp/torvanel-bench-XXXXXX";
        const int fd = mkostemp(name, O_CLOEXEC);
        if (fd < 0) throw std::runtime_error("mkstemp");
        unlink(name);
        writeAllTo(fd, bytes);
        lseek(fd, 0, SEEK_SET);
        r.seconds = usageRun(fd, r.status);
        r.rest = readRest(fd);
        close(fd);
        return r;
    }
    int fds[2];
    // Close-on-exec: the program must not hold the writing end itself.
    if (feed == Feed::pipe ? pipe2(fds, O_CLOEXEC)
                           : socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds))
        throw std::runtime_error("pipe");
    // The program reads fds[0]; the bench writes the other end meanwhile and
    // reads what is left from fds[0] after the end.
    std::thread writer([&] {
        writeAllTo(fds[1], bytes);
        close(fds[1]);
    });
    r.seconds = usageRun(fds[0], r.status);
    writer.join();
    r.rest = readRest(fds[0]);
    close(fds[0]);
    return r;
}

constexpr int feedRuns = 5;

void stdinFigure() {
    const std::string noEnd(10 << 20, 'x');
    const std::string withEnd = noEnd + "\rthe next reader's";
    struct Kind {
        Feed feed;
        const char* name;
    };
    for (const Kind k :
         {Kind{Feed::pipe, "a pipe"}, Kind{Feed::file, "a file"}, Kind{Feed::socket, "a socket"}}) {
        std::vector<double> times;
        for (int i = 0; i < feedRuns; ++i) {
            const FeedRun r = feedRun(k.feed, noEnd);
            if (!WIFEXITED(r.status)) throw std::runtime_error("torvanel h did not end");
            times.push_back(r.seconds);
        }
        const FeedRun kept = feedRun(k.feed, withEnd);
        if (!WIFEXITED(kept.status) || WEXITSTATUS(kept.status) != 0)
            throw std::runtime_error("torvanel h failed on a line with its end");
        const double m = median(times) * 1e3;
        rows.push_back({std::string("10 MiB on standard input without a line end, from ") + k.name +
                            " (median of " + std::to_string(feedRuns) + ")",
                        format("%.1f ms", m), "", "", "< 100 ms", m < 100 ? "met" : "missed"});
        const bool rest = kept.rest == "the next reader's";
        rows.push_back({std::string("... with a line end: the next reader of ") + k.name +
                            " gets what follows it",
                        rest ? "yes" : "no (got " + std::to_string(kept.rest.size()) + " bytes)",
                        "", "", "yes", rest ? "met" : "missed"});
        notes.push_back(
            sampleNote(std::string("10 MiB without a line end, ") + k.name, times, "ms", 1e3));
    }
}

void printTable() {
    const bool withRuntime = minimalF10.find("cxx_runtime_") != std::string::npos;
    std::printf(
        "| Figure | torvanel | %s | Gap | Goal | Result | GNU sleep |\n"
        "|---|---|---|---|---|---|---|\n",
        withRuntime ? "Minimal program with the C++ runtime" : "Minimal program");
    for (const auto& r : rows)
        std::printf("| %s | %s | %s | %s | %s | %s | %s |\n", r.figure.c_str(), r.torvanel.c_str(),
                    r.minimal.c_str(), r.gap.c_str(), r.goal.c_str(), r.verdict.c_str(),
                    r.sleep.c_str());
    std::printf("\nSamples (min, quartiles, max):\n\n");
    for (const auto& n : notes) std::printf("- %s\n", n.c_str());
}

}  // namespace

int main() {
    signal(SIGPIPE, SIG_IGN);
    double started = monoNow();
    // Progress on stderr, each line with the seconds since the start.
    auto progress = [&](const std::string& what) {
        std::fprintf(stderr, "[%3.0f s] %s\n", monoNow() - started, what.c_str());
    };
    try {
        progress(std::string("process_bench: ") + e2e::programPath);
        progress(format("waiting %.0f s", waitSeconds) + ", " + std::to_string(waitRuns) +
                 " runs of each at once...");
        waitFigures();
        progress("start-up, " + std::to_string(startRuns) + " runs of each...");
        startFigures();
        progress("F10, " + std::to_string(keyRuns) +
                 " runs of each: working terminal, minimal program, suspended...");
        keyFigure();
        progress("exit instant, " + std::to_string(shiftedRuns) +
                 " shifted runs of each kind, then " + std::to_string(realRuns) +
                 " of each at the next real minute...");
        exitFigure();
        progress("10 MiB on standard input, " + std::to_string(feedRuns) +
                 " runs from a pipe, a file and a socket...");
        stdinFigure();
        progress("done");
    } catch (const std::exception& e) {
        std::fprintf(stderr, "process_bench: %s\n", e.what());
        printTable();
        return 1;
    }
    printTable();
    return 0;
}
