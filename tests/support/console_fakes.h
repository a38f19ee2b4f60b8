// Small stand-ins for the console's ports, shared by the unit tests, the
// benchmarks and the fuzzers. Fakes that a single test needs richer stay in
// that test.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "console/frame.h"
#include "console/key_trap.h"
#include "console/line_input.h"
#include "console/screen.h"

namespace torvanel::testing_support {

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

class NoInput : public ByteSource {
public:
    std::optional<std::uint8_t> readByte() override { return std::nullopt; }
};

}  // namespace torvanel::testing_support
