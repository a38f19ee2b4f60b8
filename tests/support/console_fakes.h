// Small stand-ins for the console's ports, shared by the unit tests, the
// benchmarks and the fuzzers. Fakes that a single test needs richer stay in
// that test.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "console/clock.h"
#include "console/frame.h"
#include "console/key_trap.h"
#include "console/line_input.h"
#include "console/screen.h"

namespace torvanel::testing_support {

// Keeps every byte written, and nothing more.
class TextSink : public ByteSink {
public:
    void write(std::string_view bytes) override { text.append(bytes); }
    std::string text;
};

// Keeps every byte written, and each write apart where its bounds matter.
class CollectingSink : public ByteSink {
public:
    void write(std::string_view bytes) override {
        text.append(bytes);
        writes.emplace_back(bytes);
    }
    std::string text;
    std::vector<std::string> writes;
};

// Keeps the printed bytes; with working false every print fails.
class RecordingPrinter : public PrinterPort {
public:
    bool print(std::uint8_t byte) override {
        if (!working) return false;
        text.push_back(static_cast<char>(byte));
        return true;
    }
    std::string text;
    bool working = true;
};

// For runs where the printer echo stays off: any print is a fault, and a
// fuzzer must stop on it.
class ForbiddenPrinter : public PrinterPort {
public:
    bool print(std::uint8_t) override {
        std::fputs("a byte reached the printer with the echo off\n", stderr);
        std::abort();
    }
};

class NoHooks : public KeyTrapHooks {
public:
    void togglePrinterEcho() override {}
    void waitForNews() override {}
    void consoleRequests(unsigned) override {}
};

// Strokes handed out in order, all of them waiting at once. Running dry ends
// the program as a break would, so a test that asks once too often cannot
// hang.
class ScriptedKeys : public KeyInput {
public:
    bool keyWaiting() override { return !strokes.empty(); }
    Stroke waitForKey() override {
        if (strokes.empty()) endOnBreak();
        Stroke stroke = strokes.front();
        strokes.pop_front();
        return stroke;
    }
    std::deque<Stroke> strokes;
};

// Redirected input from a string; at its end every read gives nullopt.
class ScriptedBytes : public ByteSource {
public:
    std::optional<std::uint8_t> readByte() override {
        if (next >= bytes.size()) return std::nullopt;
        return static_cast<std::uint8_t>(bytes[next++]);
    }
    std::string bytes;
    std::size_t next = 0;
};

// Time of day in nanoseconds, wrapping at midnight, in a zone without
// daylight saving time. It stands still until a test moves it on.
class DayClock : public Clock {
public:
    static constexpr long long day = 24LL * 3600 * 1'000'000'000;
    long long nanos = 0;
    void set(int h, int m, int s, int hundredths = 0) {
        nanos = (((h * 60LL + m) * 60 + s) * 100 + hundredths) * 10'000'000LL;
    }
    void advance(std::chrono::nanoseconds d) { nanos = (nanos + d.count()) % day; }
    // How long until the instant, which may lie in the next day.
    std::chrono::nanoseconds until(Instant i) const {
        return std::chrono::nanoseconds(i.seconds * 1'000'000'000LL + i.nanoseconds - nanos);
    }
    LocalTime now() override {
        LocalTime t;
        long long s = nanos / 1'000'000'000;
        t.nanoseconds = static_cast<long>(nanos % 1'000'000'000);
        t.hundredths = static_cast<int>(t.nanoseconds / 10'000'000);
        t.second = static_cast<int>(s % 60);
        t.minute = static_cast<int>(s / 60 % 60);
        t.hour = static_cast<int>(s / 3600);
        t.instant = Instant{s, t.nanoseconds};
        return t;
    }
    Instant nextTurn(const LocalTime& reading) override {
        return nextTextTurn(reading.instant, [](std::int64_t s) {
            s %= 24 * 3600;
            return WallSecond{static_cast<int>(s / 3600), static_cast<int>(s / 60 % 60),
                              static_cast<int>(s % 60)};
        });
    }
};

class NoInput : public ByteSource {
public:
    std::optional<std::uint8_t> readByte() override { return std::nullopt; }
};

}  // namespace torvanel::testing_support
