// The floor of an ending at a minute: takes hh:mm, sleeps on one absolute
// real-time timer until the clock rounded to the second reads hh:mm:00, half a
// second before the minute, and exits.
#include <errno.h>
#include <stdint.h>
#include <string.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

static int digit(char c) { return c >= '0' && c <= '9' ? c - '0' : -1; }

int main(int argc, char** argv) {
    if (argc != 2 || strlen(argv[1]) != 5 || argv[1][2] != ':') return 2;
    const char* t = argv[1];
    if (digit(t[0]) < 0 || digit(t[1]) < 0 || digit(t[3]) < 0 || digit(t[4]) < 0) return 2;
    int hour = digit(t[0]) * 10 + digit(t[1]);
    int minute = digit(t[3]) * 10 + digit(t[4]);

    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    struct tm local;
    localtime_r(&now.tv_sec, &local);
    time_t at = 0;
    // Today's minute, or tomorrow's when today's end has passed.
    for (int day = 0; day < 2; ++day) {
        struct tm when = local;
        when.tm_mday += day;
        when.tm_hour = hour;
        when.tm_min = minute;
        when.tm_sec = 0;
        when.tm_isdst = -1;
        at = mktime(&when);
        if (at - 1 > now.tv_sec || (at - 1 == now.tv_sec && now.tv_nsec < 500000000L)) break;
    }

    int timer = timerfd_create(CLOCK_REALTIME, TFD_CLOEXEC);
    struct itimerspec end = {{0, 0}, {at - 1, 500000000L}};
    if (timer < 0 || timerfd_settime(timer, TFD_TIMER_ABSTIME, &end, NULL) < 0) return 1;
    uint64_t expirations;
    while (read(timer, &expirations, sizeof expirations) < 0)
        if (errno != EINTR) return 1;
    return 0;
}
