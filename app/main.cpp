// torvanel: holds a batch job until a minute of the day.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <new>

#include "app/session.h"
#include "platform/process.h"
#include "platform/signals.h"

namespace {

// A standard stream that is not open at all reads as an empty file and
// writes nowhere; without this, the terminal or an event descriptor opened
// later could take its number.
void openMissingStandardStreams() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
            int opened = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
            if (opened >= 0 && opened != fd) close(opened);
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    openMissingStandardStreams();
    // Before any thread starts, so that every thread inherits the mask and
    // the listener alone receives these signals; the signals inherited as
    // ignored are decided here too, while nothing has changed them.
    torvanel::blockConsoleSignals();
    try {
        torvanel::Session session(torvanel::rawCommandTail(argc, argv));
        // Everything the run took is given back by now; the rest is the kernel's.
        torvanel::leaveProcess(session.run());
    } catch (const std::bad_alloc&) {
        static const char report[] = "\r\nOut of memory";
        ssize_t ignored = write(STDOUT_FILENO, report, sizeof report - 1);
        (void)ignored;
    }
    return 0;
}
