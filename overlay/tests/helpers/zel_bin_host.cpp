// The overlay host's end of an image bin: opens the bin the game made and adds images to it,
// telling the game each entry ("img <id> <offset> <size> <sha>" on standard output) and applying
// the game's "rel" and "junk" lines (standard input) with Release. At most kInFlight images wait
// for their release at once. Its counts go to standard error.
//
//     zel_bin_host <name> <size> <images> <image bytes> [--fill]
//
// The images belong to three windows (ids 0 to 2). --fill adds images without releases until the
// bin is full and reports how many it took.

#include "BinPeer.h"

#include <ZelIPCBuffer.h>
#include <ZelIPCImageBin.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr long kInFlight = 32;

struct Host {
    ZelIPCImageBin& bin;
    long inFlight = 0;
    long junk = 0;

    // Applies one line of the game's; false at the end of its output.
    bool handleOne() {
        std::string line;
        if (!BinPeer::ReadLine(line)) return false;
        std::istringstream in(line);
        std::string verb;
        int32_t id = 0;
        int64_t offset = 0, size = 0;
        in >> verb >> id >> offset >> size;
        bin.Release(id, offset, size);
        if (verb == "rel") --inFlight;
        if (verb == "junk") ++junk;
        return true;
    }
};

int64_t headerWord(const ZelIPCBuffer& view, int index) {
    return __atomic_load_n(static_cast<const int64_t*>(view.GetBaseAddr()) + index, __ATOMIC_RELAXED);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 5) return 2;
    const char* name = argv[1];
    const int64_t size = std::strtoll(argv[2], nullptr, 10);
    const long images = std::strtol(argv[3], nullptr, 10);
    const auto imageBytes = static_cast<size_t>(std::strtoull(argv[4], nullptr, 10));
    const bool fill = argc > 5 && std::strcmp(argv[5], "--fill") == 0;

    std::string line;
    if (!BinPeer::ReadLine(line) || line != "ready") return 2;
    ZelIPCImageBin bin(name, size, ZelIPCBuffer::OpenExisting, ZelIPCBuffer::LocalLock);
    ZelIPCBuffer view(name, size, ZelIPCBuffer::OpenExisting, ZelIPCBuffer::LocalLock);
    if (!bin.IsValid() || !view.IsValid()) {
        std::fprintf(stderr, "host: no bin\n");
        return 2;
    }
    std::fprintf(stderr, "host: mapped %" PRId64 "\n", view.GetSize());

    Host host{bin};
    std::vector<uint8_t> image(imageBytes);
    long added = 0, full = 0;
    for (long i = 0; i < images; ++i) {
        BinPeer::FillImage(image.data(), image.size(), static_cast<uint64_t>(i));
        const auto window = static_cast<int32_t>(i % 3);
        int64_t offset = 0;
        bool stored = bin.Add(window, image.data(), static_cast<int64_t>(image.size()), &offset);
        if (fill) {
            if (!stored) break;
            ++added;
            continue;
        }
        // A full ring waits for the releases on their way, never for more.
        while (!stored && host.inFlight > 0 && host.handleOne()) {
            stored = bin.Add(window, image.data(), static_cast<int64_t>(image.size()), &offset);
        }
        if (!stored) {
            ++full;
            continue;
        }
        ++added;
        ++host.inFlight;
        BinPeer::WriteLine("img " + std::to_string(window) + " " + std::to_string(offset) + " " +
                           std::to_string(image.size()) + " " + BinPeer::Sha256Hex(image.data(), image.size()));
        while (host.inFlight >= kInFlight && host.handleOne()) {}
    }
    while (host.inFlight > 0 && host.handleOne()) {}
    // The game may still send junk after its last release: read until it ends.
    BinPeer::WriteLine("probe");
    BinPeer::WriteLine("end");
    while (host.handleOne()) {}
    std::fprintf(stderr, "host: added=%ld full=%ld junk=%ld inflight=%ld read=%" PRId64 " write=%" PRId64 "\n", added,
                 full, host.junk, host.inFlight, headerWord(view, 1), headerWord(view, 2));
    return 0;
}
