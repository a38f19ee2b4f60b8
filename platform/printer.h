// The standard printer device for the printer echo: the first of its paths
// that opens for writing, written without blocking. A printer that does not
// take a byte within a short bound (offline, out of paper) has failed, like
// one whose write fails.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "console/screen.h"

namespace torvanel {

class LinePrinter final : public PrinterPort {
public:
    using TimePoint = std::chrono::steady_clock::time_point;
    // Waits until fd takes output or until the time; true when it does.
    using WaitWritable = std::function<bool(int fd, TimePoint until)>;

    static std::vector<std::string> standardPaths() { return {"/dev/lp0", "/dev/usb/lp0"}; }
    static constexpr std::chrono::milliseconds standardBound{1000};

    LinePrinter(std::vector<std::string> paths, WaitWritable wait,
                std::chrono::milliseconds bound = standardBound);
    ~LinePrinter() override;
    LinePrinter(const LinePrinter&) = delete;
    LinePrinter& operator=(const LinePrinter&) = delete;

    // False when the byte could not be printed.
    bool print(std::uint8_t byte) override;

private:
    std::vector<std::string> paths_;
    WaitWritable wait_;
    std::chrono::milliseconds bound_;
    int fd_ = -1;
};

}  // namespace torvanel
