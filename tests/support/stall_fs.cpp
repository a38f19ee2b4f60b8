// A file system whose one log file takes writes until it is told to stall;
// from then on every write to it hangs, as on a hard NFS mount whose server
// went away, until it is told to go on, the writer gets a fatal signal (a
// hard mount's wait gives way to one too), or the file system ends.
//
//   stall_fs MOUNTPOINT -f [other FUSE options]
//   echo 1 > MOUNTPOINT/stall   later writes to MOUNTPOINT/hold.log hang
//   echo 0 > MOUNTPOINT/stall   they go on
//   cat MOUNTPOINT/stuck        how many writes hang now
#define FUSE_USE_VERSION 31
#include <fuse.h>
#include <fuse_lowlevel.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>

namespace {

constexpr std::string_view logPath = "/hold.log";
constexpr std::string_view stallPath = "/stall";
constexpr std::string_view stuckPath = "/stuck";

std::mutex mutex;
std::condition_variable changed;
bool stalling = false;
int stuck = 0;
std::string log;

bool known(std::string_view path) {
    return path == logPath || path == stallPath || path == stuckPath;
}

// What a file holds now; the caller holds the lock.
std::string contents(std::string_view path) {
    if (path == logPath) return log;
    if (path == stallPath) return stalling ? "1\n" : "0\n";
    return std::to_string(stuck) + "\n";
}

int getAttributes(const char* path, struct stat* st, fuse_file_info*) {
    std::memset(st, 0, sizeof *st);
    if (std::string_view(path) == "/") {
        st->st_mode = S_IFDIR | 0755;
        st->st_nlink = 2;
        return 0;
    }
    if (!known(path)) return -ENOENT;
    const std::lock_guard lock(mutex);
    st->st_mode = S_IFREG | (std::string_view(path) == stuckPath ? 0444 : 0644);
    st->st_nlink = 1;
    st->st_size = static_cast<off_t>(contents(path).size());
    return 0;
}

int readDirectory(const char* path, void* buffer, fuse_fill_dir_t fill, off_t, fuse_file_info*,
                  fuse_readdir_flags) {
    if (std::string_view(path) != "/") return -ENOENT;
    for (const char* name : {".", "..", "hold.log", "stall", "stuck"})
        fill(buffer, name, nullptr, 0, fuse_fill_dir_flags{});
    return 0;
}

int openFile(const char* path, fuse_file_info* fi) {
    if (!known(path)) return -ENOENT;
    // Every read and write reaches this process as it is made.
    fi->direct_io = 1;
    return 0;
}

int readFile(const char* path, char* buffer, size_t size, off_t offset, fuse_file_info*) {
    const std::lock_guard lock(mutex);
    const std::string bytes = contents(path);
    if (offset < 0 || static_cast<std::size_t>(offset) >= bytes.size()) return 0;
    const std::size_t n = std::min(size, bytes.size() - static_cast<std::size_t>(offset));
    std::memcpy(buffer, bytes.data() + offset, n);
    return static_cast<int>(n);
}

// The end of a hang: resumed, interrupted by a fatal signal to the writer, or
// the file system ending.
bool mayGoOn() {
    if (!stalling) return true;
    if (fuse_interrupted()) return true;
    return fuse_session_exited(fuse_get_session(fuse_get_context()->fuse)) != 0;
}

int writeFile(const char* path, const char* bytes, size_t size, off_t offset, fuse_file_info*) {
    std::unique_lock lock(mutex);
    const std::string_view name(path);
    if (name == stallPath) {
        stalling = size > 0 && bytes[0] == '1';
        changed.notify_all();
        return static_cast<int>(size);
    }
    if (name != logPath) return -EACCES;
    ++stuck;
    while (!mayGoOn()) changed.wait_for(lock, std::chrono::milliseconds(5));
    --stuck;
    if (stalling) return -EINTR;
    const auto at = static_cast<std::size_t>(offset);
    if (log.size() < at + size) log.resize(at + size);
    log.replace(at, size, bytes, size);
    return static_cast<int>(size);
}

int truncateFile(const char* path, off_t size, fuse_file_info*) {
    if (!known(path)) return -ENOENT;
    const std::lock_guard lock(mutex);
    if (std::string_view(path) == logPath) log.resize(static_cast<std::size_t>(size));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    fuse_operations operations{};
    operations.getattr = getAttributes;
    operations.readdir = readDirectory;
    operations.open = openFile;
    operations.read = readFile;
    operations.write = writeFile;
    operations.truncate = truncateFile;
    return fuse_main(argc, argv, &operations, nullptr);
}
