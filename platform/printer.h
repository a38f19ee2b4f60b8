// The standard printer device for the printer echo: the first of its paths
// that opens for writing. A thread of its own writes to it, so that a printer
// that stops (offline, out of paper, a device that blocks whatever the flags
// say) never holds the program. A byte that the printer has not taken within
// a short bound of its print is a failed write, as is one whose write fails;
// the next print reports it.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "console/screen.h"
#include "platform/background_writer.h"

namespace torvanel {

class LinePrinter final : public PrinterPort {
public:
    using Clock = std::chrono::steady_clock;

    static std::vector<std::string> standardPaths() { return {"/dev/lp0", "/dev/usb/lp0"}; }
    static constexpr std::chrono::milliseconds standardBound{1000};

    // write: write(2) by default.
    explicit LinePrinter(std::vector<std::string> paths,
                         std::chrono::milliseconds bound = standardBound,
                         BackgroundWriter::WriteCall write = nullptr);
    ~LinePrinter() override;
    LinePrinter(const LinePrinter&) = delete;
    LinePrinter& operator=(const LinePrinter&) = delete;

    // Hands the byte to the printer's thread and returns at once. False when
    // no path opens, or when the printer has failed: a write failed, or a
    // byte printed earlier has waited for the bound. A printer that failed is
    // given up: what waits is dropped and every later print fails.
    bool print(std::uint8_t byte) override;
    // The end: what waits gets the bound, counted from the last byte the
    // printer took, and is dropped after it.
    void finish(std::chrono::milliseconds bound);

private:
    // The bytes printed up to end (counted from the first) were printed at.
    struct Printed {
        std::uint64_t end;
        Clock::time_point at;
    };

    bool open();
    bool overdue(Clock::time_point now);

    std::vector<std::string> paths_;
    std::chrono::milliseconds bound_;
    BackgroundWriter::WriteCall write_;
    std::unique_ptr<BackgroundWriter> writer_;
    std::uint64_t printed_ = 0;
    // One entry for each byte that may still wait, oldest first.
    std::deque<Printed> waiting_;
    bool failed_ = false;
};

}  // namespace torvanel
