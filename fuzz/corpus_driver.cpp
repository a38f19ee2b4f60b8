// Runs a fuzz target once on every file it is given, or on every file of a
// directory it is given, in name order: the corpus as a plain test, built by
// any compiler and without libFuzzer. A broken promise ends the run as it
// ends the fuzzer's, and the input that did it is named first.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) __attribute__((weak));
extern "C" void __sanitizer_set_death_callback(void (*callback)()) __attribute__((weak));

namespace {

// The input being run, for the report of a failure: kept ready as a line, so
// that a signal handler only has to write it.
std::string current;

void nameCurrent() {
    if (current.empty()) return;
    const ssize_t written = ::write(STDERR_FILENO, current.data(), current.size());
    static_cast<void>(written);
}

void onAbort(int signal) {
    nameCurrent();
    ::signal(signal, SIG_DFL);
    ::raise(signal);
}

std::vector<std::filesystem::path> inputsOf(const std::filesystem::path& path) {
    std::vector<std::filesystem::path> inputs;
    if (!std::filesystem::is_directory(path)) {
        inputs.push_back(path);
        return inputs;
    }
    for (const auto& entry : std::filesystem::directory_iterator(path))
        if (entry.is_regular_file()) inputs.push_back(entry.path());
    std::sort(inputs.begin(), inputs.end());
    return inputs;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s FILE_OR_DIRECTORY...\n", argv[0]);
        return 2;
    }
    // The target may add flags of its own for libFuzzer; they mean nothing here.
    if (LLVMFuzzerInitialize != nullptr) {
        char* own[] = {argv[0], nullptr};
        int ownCount = 1;
        char** ownArgs = own;
        LLVMFuzzerInitialize(&ownCount, &ownArgs);
    }
    ::signal(SIGABRT, onAbort);
    if (__sanitizer_set_death_callback != nullptr) __sanitizer_set_death_callback(nameCurrent);

    std::size_t runs = 0;
    std::string bytes;
    for (int i = 1; i < argc; ++i) {
        std::error_code error;
        if (!std::filesystem::exists(argv[i], error)) {
            std::fprintf(stderr, "%s: no such file or directory\n", argv[i]);
            return 2;
        }
        for (const auto& input : inputsOf(argv[i])) {
            std::ifstream in(input, std::ios::binary);
            if (!in) {
                std::fprintf(stderr, "%s: cannot be read\n", input.c_str());
                return 2;
            }
            bytes.assign(std::istreambuf_iterator<char>(in), {});
            current = "while running " + input.string() + "\n";
            // A block of its own size, as libFuzzer gives, so that a read
            // past the end is a fault.
            const std::unique_ptr<std::uint8_t[]> data(new std::uint8_t[bytes.size()]);
            std::memcpy(data.get(), bytes.data(), bytes.size());
            LLVMFuzzerTestOneInput(data.get(), bytes.size());
            ++runs;
        }
    }
    current.clear();
    if (runs == 0) {
        std::fputs("no inputs\n", stderr);
        return 2;
    }
    std::printf("%zu inputs ran\n", runs);
    return 0;
}
