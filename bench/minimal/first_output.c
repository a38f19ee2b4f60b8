// The floor of a start: the program's first frame (the terminal's queries,
// the screen cleared, the banner and the status line with the local time and
// the target) in one write, then the steady wait.
#include <stdio.h>

#include "clock_line.h"

static char frame[] =
    "\x1b[?25l\x1b[?u\x1b[c\x1b[0m\x1b[H\x1b[2J"
    "Time is now: 00:00:00...exiting at: 00:00"
    "\x1b[7;19HWendrop v.1.0"
    "\x1b[17HHolds a batch job until a minute of the day. Free software."
    "\x1b[21HF10 will quit the program."
    "\x1b[22H";

int main(int argc, char** argv) {
    char* status = strstr(frame, "Time is now: ");
    char* shown = status + clock_column - 1;
    clock_text(shown);
    char* target = strstr(status, "at: ") + 4;
    if (argc > 1 && strlen(argv[1]) == 5) memcpy(target, argv[1], 5);
    if (write(STDOUT_FILENO, frame, sizeof frame - 1) < 0) return 1;
    char clock[clock_length];
    memcpy(clock, shown, clock_length);
    keep_clock(clock);
}
