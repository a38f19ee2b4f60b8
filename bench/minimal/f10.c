// The floor of an ending by F10: the terminal in raw mode with the program's
// own change of its settings, read until CSI 21 ~ comes, the settings given
// back, exit.
#include <errno.h>
#include <termios.h>
#include <unistd.h>

int main(void) {
    struct termios saved;
    if (tcgetattr(STDIN_FILENO, &saved) != 0) return 1;
    struct termios raw = saved;
    raw.c_iflag &=
        ~(tcflag_t)(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF);
    raw.c_oflag &= ~(tcflag_t)OPOST;
    raw.c_lflag &= ~(tcflag_t)(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    raw.c_cflag &= ~(tcflag_t)(CSIZE | PARENB);
    raw.c_cflag |= CS8;
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    if (tcsetattr(STDIN_FILENO, TCSANOW, &raw) != 0) return 1;

    // No proper prefix of the key is also its suffix but ESC alone, so a
    // mismatch starts over at that.
    static const char f10[] = "\x1b[21~";
    size_t matched = 0;
    int status = 1;
    while (status != 0) {
        char keys[64];
        ssize_t n = read(STDIN_FILENO, keys, sizeof keys);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        for (ssize_t i = 0; i < n && status != 0; ++i) {
            if (keys[i] == f10[matched])
                ++matched;
            else
                matched = keys[i] == f10[0] ? 1 : 0;
            if (matched == sizeof f10 - 1) status = 0;
        }
    }
    tcsetattr(STDIN_FILENO, TCSANOW, &saved);
    return status;
}
