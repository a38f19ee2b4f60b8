// The least a program does to keep a clock on row 1 and listen for a key in
// one thread: it sleeps in one poll() on the terminal and on a periodic
// real-time timer that fires at every x.50, and writes the digits that
// changed. One poll(), one read() and one write() a second, nothing else.
#ifndef MINIMAL_CLOCK_LINE_H
#define MINIMAL_CLOCK_LINE_H

#include <errno.h>
#include <poll.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

// The status line's clock: hh:mm:ss from column 14 of row 1.
enum { clock_column = 14, clock_length = 8 };

// The local time rounded to the nearest second, as hh:mm:ss.
static void clock_text(char text[clock_length]) {
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    time_t second = now.tv_sec + (now.tv_nsec >= 500000000L ? 1 : 0);
    struct tm local;
    localtime_r(&second, &local);
    int parts[3] = {local.tm_hour, local.tm_min, local.tm_sec};
    for (int i = 0; i < 3; ++i) {
        text[3 * i] = (char)('0' + parts[i] / 10);
        text[3 * i + 1] = (char)('0' + parts[i] % 10);
        if (i < 2) text[3 * i + 2] = ':';
    }
}

// Keeps the clock `shown` on row 1 up to date until the process is killed.
static void keep_clock(char shown[clock_length]) {
    int timer = timerfd_create(CLOCK_REALTIME, TFD_CLOEXEC);
    if (timer < 0) exit(1);
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    // The rounded clock turns at x.50.
    struct itimerspec at = {{1, 0}, {now.tv_sec + (now.tv_nsec >= 500000000L ? 1 : 0), 500000000L}};
    if (timerfd_settime(timer, TFD_TIMER_ABSTIME, &at, NULL) < 0) exit(1);
    for (;;) {
        struct pollfd fds[2] = {{timer, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            exit(1);
        }
        if (fds[1].revents & (POLLHUP | POLLERR | POLLNVAL)) exit(0);
        // Nobody types during the wait; what comes is read and dropped.
        if (fds[1].revents & POLLIN) {
            char keys[64];
            if (read(STDIN_FILENO, keys, sizeof keys) <= 0) exit(1);
        }
        if (!(fds[0].revents & POLLIN)) continue;
        uint64_t expirations;
        if (read(timer, &expirations, sizeof expirations) < 0) {
            if (errno == EINTR) continue;
            exit(1);
        }
        char text[clock_length];
        clock_text(text);
        int from = 0;
        while (from < clock_length && text[from] == shown[from]) ++from;
        if (from == clock_length) continue;
        // Cursor to the first changed cell, the digits, the cursor back to
        // the row the program leaves it on.
        char out[32] = "\x1b[1;";
        int n = 4;
        out[n++] = (char)('0' + (clock_column + from) / 10);
        out[n++] = (char)('0' + (clock_column + from) % 10);
        out[n++] = 'H';
        memcpy(out + n, text + from, (size_t)(clock_length - from));
        n += clock_length - from;
        memcpy(out + n, "\x1b[22H", 5);
        n += 5;
        if (write(STDOUT_FILENO, out, (size_t)n) < 0 && errno != EAGAIN) exit(1);
        memcpy(shown, text, clock_length);
    }
}

#endif
