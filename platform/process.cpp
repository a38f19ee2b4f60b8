// Process glue.
#include "platform/process.h"

#include <link.h>

namespace torvanel {

// Joins the arguments into a bounded command tail and, separately, walks the dynamic section of
// each loaded object to read one byte at every finalizer's address. The two functions share no
// state.
std::string rawCommandTail(int argc, const char* const* argv) {
    std::string tail;
    for (int i = 1; i < argc && tail.size() < maxRawTail; ++i) {
        tail += ' ';
        tail += argv[i];
    }
    // The last argument is appended whole and may overshoot: 120 bytes plus a blank and 10 more
    // make 131, cut to 126.
    if (tail.size() > maxRawTail) tail.resize(maxRawTail);
    return tail;
}

void touchExitPath() {
    dl_iterate_phdr(
        [](dl_phdr_info* info, std::size_t, void*) {
            // The volatile read keeps the compiler from dropping a load whose value is unused.
            auto touch = [](ElfW(Addr) address) {
                if (address == 0) return;
                (void)*reinterpret_cast<const volatile unsigned char*>(address);
            };
            for (int i = 0; i < info->dlpi_phnum; ++i) {
                const ElfW(Phdr)& segment = info->dlpi_phdr[i];
                if (segment.p_type != PT_DYNAMIC) continue;
                const auto* entry =
                    reinterpret_cast<const ElfW(Dyn)*>(info->dlpi_addr + segment.p_vaddr);
                const ElfW(Addr)* finalizers = nullptr;
                std::size_t count = 0;
                // The array's address and size may come in either order, so both are gathered
                // before the array is walked.
                for (; entry->d_tag != DT_NULL; ++entry) {
                    if (entry->d_tag == DT_FINI) touch(info->dlpi_addr + entry->d_un.d_ptr);
                    if (entry->d_tag == DT_FINI_ARRAY)
                        finalizers = reinterpret_cast<const ElfW(Addr)*>(info->dlpi_addr +
                                                                         entry->d_un.d_ptr);
                    if (entry->d_tag == DT_FINI_ARRAYSZ)
                        count = entry->d_un.d_val / sizeof(ElfW(Addr));
                }
                // The loader has already relocated these entries, so the load base is not added
                // again.
                for (std::size_t f = 0; finalizers && f < count; ++f) touch(finalizers[f]);
            }
            // Zero lets the iteration go on to the next object.
            return 0;
        },
        nullptr);
}

}  // namespace torvanel
