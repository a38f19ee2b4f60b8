// torvanel: holds a batch job until a minute of the day.
#include <unistd.h>

#include <new>

#include "app/session.h"
#include "platform/listener.h"
#include "platform/process.h"

int main(int argc, char** argv) {
    // Before any thread starts, so that every thread inherits the mask and
    // the listener alone receives these signals.
    torvanel::blockConsoleSignals();
    torvanel::ExitStatus status;
    try {
        torvanel::Session session(torvanel::rawCommandTail(argc, argv));
        status = session.run();
    } catch (const std::bad_alloc&) {
        static const char report[] = "\r\nOut of memory";
        ssize_t ignored = write(STDOUT_FILENO, report, sizeof report - 1);
        (void)ignored;
    }
    if (status.signal != 0) torvanel::endBySignal(status.signal);
    return status.code;
}
