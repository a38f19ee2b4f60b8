// Fuzzes the prompted line input: a whole readLineWithPrompt from redirected
// input and from the keyboard. A call must end with a line, a break or
// (redirected input only) error 62; redirected input must give exactly what
// the editor gives for the same bytes; and the screen must show the returned
// line from the start cell on. The editor's own rules have a target of their
// own, which needs no screen.
#include <algorithm>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "console/frame.h"
#include "console/line_input.h"
#include "console/screen.h"
#include "fuzz/fuzz_input.h"
#include "tests/support/console_fakes.h"

namespace {

using torvanel::EditCommand;
using torvanel::EditEffect;
using torvanel::EditKey;
using torvanel::EndRequest;
using torvanel::Key;
using torvanel::LineEditState;
using torvanel::LineInput;
using torvanel::RaisedError;
using torvanel::Screen;
using torvanel::Stroke;
using torvanel::Text;
using torvanel::testing_support::ForbiddenPrinter;
using torvanel::testing_support::TextSink;

// A line of 255 bytes with room for editing around it; the rest of an input
// is ignored, since an input costs in proportion to its keys.
constexpr std::size_t maxInput = 512;

[[noreturn]] void fail(const char* format, ...) {
    std::fputs("line_input_fuzz: ", stderr);
    std::va_list args;
    va_start(args, format);
    fuzzing::abortWith(format, args);
}

using fuzzing::Bytes;

class ScriptedBytes : public torvanel::ByteSource {
public:
    explicit ScriptedBytes(std::string_view bytes) : bytes_(bytes) {}
    std::optional<std::uint8_t> readByte() override {
        if (next_ < bytes_.size()) return static_cast<std::uint8_t>(bytes_[next_++]);
        if (ended_) fail("redirected input was read again after its end");
        ended_ = true;
        return std::nullopt;
    }
    std::size_t consumed() const { return next_; }

private:
    std::string_view bytes_;
    std::size_t next_ = 0;
    bool ended_ = false;
};

// Strokes from the bytes: a byte below E0 is that character; E0 and above
// announce any key with any modifiers, taken from the next three bytes.
void strokesFrom(Bytes& in, std::vector<Stroke>& strokes) {
    strokes.clear();
    while (!in.empty()) {
        Stroke stroke;
        const std::uint8_t b = in.byte();
        if (b < 0xE0) {
            stroke.character = b;
        } else {
            stroke.key = static_cast<Key>(in.byte() % torvanel::typedKeyCount);
            stroke.modifiers = in.byte() & 7;
            stroke.character = in.byte();
        }
        stroke.raw = Text(1, static_cast<char>(b));
        strokes.push_back(stroke);
    }
}

// Keys from a script; once it runs out, Enter, so that every call ends.
class ScriptedKeys : public torvanel::KeyInput {
public:
    ScriptedKeys(const std::vector<Stroke>& strokes, unsigned burst)
        : strokes_(strokes), burst_(burst) {}
    bool keyWaiting() override {
        switch (burst_) {
            case 0:
                return false;
            case 1:
                return next_ < strokes_.size();
            default:
                return next_ % burst_ != 0;
        }
    }
    Stroke waitForKey() override {
        if (next_ < strokes_.size()) return strokes_[next_++];
        if (next_++ > strokes_.size()) fail("a key was asked for after Enter");
        Stroke enter;
        enter.character = 13;
        enter.raw = "\r";
        return enter;
    }

private:
    const std::vector<Stroke>& strokes_;
    unsigned burst_;
    std::size_t next_ = 0;
};

// How much one key can make the text grow, for a bound on its longest form.
std::size_t growth(const EditCommand& command) {
    switch (command.key) {
        case EditKey::character:
        case EditKey::right:
            return 1;
        case EditKey::tab:
            return 8;
        default:
            return 0;
    }
}

struct Outcome {
    enum class Kind { line, endOfInput, breakRequest } kind = Kind::line;
    Text line;
    std::size_t consumed = 0;  // redirected bytes read
};

// What redirected input must give: the editor fed byte by byte up to Enter.
Outcome editorOutcome(std::string_view bytes) {
    LineEditState state;
    Outcome outcome;
    for (char c : bytes) {
        ++outcome.consumed;
        const EditEffect effect =
            torvanel::applyKey(state, torvanel::editCommandForByte(static_cast<std::uint8_t>(c)));
        if (effect.breakRequest) {
            outcome.kind = Outcome::Kind::breakRequest;
            return outcome;
        }
        if (state.inputDone) {
            outcome.line = state.editText;
            return outcome;
        }
    }
    outcome.kind = Outcome::Kind::endOfInput;
    return outcome;
}

const char* kindName(Outcome::Kind kind) {
    switch (kind) {
        case Outcome::Kind::line:
            return "a line";
        case Outcome::Kind::endOfInput:
            return "error 62";
        case Outcome::Kind::breakRequest:
            return "a break";
    }
    return "?";
}

// Where the line starts on a fresh screen: behind the prompt.
struct StartCell {
    std::size_t offset = 0;       // cells from the top left corner
    std::size_t aboveBottom = 0;  // cells above the window's bottom row
};

struct Run {
    Screen::Setup setup;
    Text prompt;
    StartCell start;
    bool inputRedirected = false;
    std::size_t growthBound = 0;  // the text is never longer than this
};

// The prompt written to a twin screen finds the start cell, once for both
// calls of an input.
StartCell startCell(const Screen::Setup& setup, const Text& prompt) {
    static TextSink sink;
    static ForbiddenPrinter printer;
    sink.text.clear();
    Screen twin(setup, sink, printer);
    twin.writeWithoutFit(prompt);
    const auto width = static_cast<std::size_t>(twin.width());
    StartCell start;
    start.offset = static_cast<std::size_t>(twin.state().cursorRow - 1) * width +
                   static_cast<std::size_t>(twin.state().cursorColumn - 1);
    start.aboveBottom = width * static_cast<std::size_t>(twin.state().windowBottom - 1);
    return start;
}

Outcome readLine(LineInput& input, const Run& run) {
    Outcome outcome;
    Text variable = "old";
    try {
        input.readLineWithPrompt(run.prompt, variable);
        outcome.line = variable;
    } catch (const RaisedError& e) {
        if (e.number != torvanel::errors::inputPastEndOfFile || !run.inputRedirected)
            fail("raised error %u", static_cast<unsigned>(e.number));
        outcome.kind = Outcome::Kind::endOfInput;
        if (variable != "old") fail("error 62 set the variable");
    } catch (const EndRequest& e) {
        if (e.kind != EndRequest::Kind::breakRequest)
            fail("ended the program (kind %d)", static_cast<int>(e.kind));
        outcome.kind = Outcome::Kind::breakRequest;
        if (variable != "old") fail("a break set the variable");
    } catch (const std::exception& e) {
        fail("threw %s", e.what());
    } catch (...) {
        fail("threw something unknown");
    }
    if (outcome.kind == Outcome::Kind::line && outcome.line.size() > torvanel::maxLineLength)
        fail("returned a line of %zu bytes", outcome.line.size());
    return outcome;
}

// The returned line on the screen, from the start cell on, when no scroll
// can have moved it: the longest the text can have been must end above the
// bottom row of the window, so that the line end after Enter does not scroll
// either.
void checkEcho(const Screen& screen, const Run& run, const Text& line) {
    const int width = screen.width();
    const std::size_t start = run.start.offset;
    if (start + std::min(run.growthBound, torvanel::maxLineLength) >= run.start.aboveBottom) return;

    for (std::size_t i = 0; i < line.size(); ++i) {
        const auto offset = static_cast<int>(start + i);
        const int row = offset / width + 1;
        const int column = offset % width + 1;
        if (screen.cell(row, column).character != static_cast<std::uint8_t>(line[i]))
            fail("position %zu of the line is not shown at %d,%d", i, row, column);
    }
    if (screen.state().cursorColumn != 1)
        fail("the line end left the cursor in column %d", screen.state().cursorColumn);
}

void checkCall(const Screen& screen, const TextSink& sink, const Run& run, const Outcome& outcome) {
    const bool redirected = run.setup.outputRedirected;
    if (!redirected && !sink.text.empty()) fail("output went to the sink while not redirected");
    if (outcome.kind != Outcome::Kind::line) return;
    if (redirected) {
        const std::string_view text = sink.text;
        const std::size_t line = outcome.line.size();
        if (text.size() < line + 2 || text.substr(text.size() - 2) != "\r\n" ||
            text.substr(text.size() - 2 - line, line) != outcome.line)
            fail("redirected output does not end with the line and CR LF");
    }
    const bool echoed = !(run.inputRedirected && redirected);
    if (echoed) checkEcho(screen, run, outcome.line);
}

// (b) One call reading redirected input: the outcome is the editor's.
void fuzzRedirectedInput(Run run, std::string_view bytes) {
    run.inputRedirected = true;
    for (char c : bytes)
        run.growthBound += growth(torvanel::editCommandForByte(static_cast<std::uint8_t>(c)));
    static TextSink sink;
    sink.text.clear();
    static ForbiddenPrinter printer;
    Screen screen(run.setup, sink, printer);
    ScriptedBytes source(bytes);
    static const std::vector<Stroke> none;
    ScriptedKeys keys(none, 0);
    LineInput input(screen, keys, source, true);
    const Outcome outcome = readLine(input, run);

    const Outcome expected = editorOutcome(bytes);
    if (outcome.kind != expected.kind)
        fail("redirected input gave %s, the editor %s", kindName(outcome.kind),
             kindName(expected.kind));
    if (outcome.line != expected.line)
        fail("redirected input gave a line of %zu bytes, the editor %zu", outcome.line.size(),
             expected.line.size());
    // A byte past Enter belongs to whoever reads standard input next.
    if (source.consumed() != expected.consumed)
        fail("read %zu bytes of redirected input, not %zu", source.consumed(), expected.consumed);
    checkCall(screen, sink, run, outcome);
}

// (b) One call reading the keyboard.
void fuzzKeyboard(Run run, const std::vector<Stroke>& strokes, unsigned burst) {
    run.inputRedirected = false;
    for (const Stroke& s : strokes) run.growthBound += growth(torvanel::editCommandFor(s));
    static TextSink sink;
    sink.text.clear();
    static ForbiddenPrinter printer;
    Screen screen(run.setup, sink, printer);
    ScriptedBytes source("");
    ScriptedKeys keys(strokes, burst);
    LineInput input(screen, keys, source, false);
    const Outcome outcome = readLine(input, run);
    checkCall(screen, sink, run, outcome);
}

}  // namespace

// Layout: a flags byte (bit 0 output redirected, bit 1 a small screen, bits
// 2-3 how keys arrive), the small screen's width and height if asked for,
// the prompt as a length byte and its bytes, then the keys.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    fuzzing::defaultMaxLength(argc, argv, maxInput);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Bytes in(data, std::min(size, maxInput));
    const std::uint8_t flags = in.byte();
    Run run;
    run.setup.outputRedirected = (flags & 1) != 0;
    if (flags & 2) {
        run.setup.width = 1 + in.byte() % 16;
        run.setup.height = 1 + in.byte() % 8;
    }
    run.prompt = in.text(48);
    run.start = startCell(run.setup, run.prompt);
    const std::string_view keys = in.rest();

    fuzzRedirectedInput(run, keys);
    Bytes keyBytes(reinterpret_cast<const std::uint8_t*>(keys.data()), keys.size());
    static std::vector<Stroke> strokes;
    strokesFrom(keyBytes, strokes);
    fuzzKeyboard(run, strokes, (flags >> 2) & 3);
    return 0;
}
