// The floor of a steady wait: the clock on row 1 kept up to date, listening
// for a key in the same poll, and nothing drawn before.
#include "clock_line.h"

int main(void) {
    char shown[clock_length];
    clock_text(shown);
    keep_clock(shown);
}
