// The game's end of an image bin: creates the bin, answers each "img <id> <offset> <size> <sha>"
// line of its standard input with the image read through Get (its SHA-256 compared) and then
// "rel <id> <offset> <size>" on its standard output, as its ReleaseBuffer would. "probe" asks Get
// for entries that cannot be, "end" ends it. Its counts go to standard error.
//
//     zel_bin_game <name> <size> [--garbage]
//
// --garbage: a thread meanwhile writes random words into the header and the entry headers, and
// each release is followed by a "junk <id> <offset> <size>" release of random numbers.

#include "BinPeer.h"

#include <ZelIPCConnection.h>
#include <ZelIPCImageBin.h>

#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <thread>

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    const char* name = argv[1];
    const int64_t size = std::strtoll(argv[2], nullptr, 10);
    const bool garbage = argc > 3 && std::strcmp(argv[3], "--garbage") == 0;

    ZelIPCImageBin bin(name, size, ZelIPCBuffer::CreateNew, ZelIPCBuffer::LocalLock);
    if (!bin.IsValid()) {
        std::fprintf(stderr, "game: no bin\n");
        return 2;
    }
    // The game's side of the mapping, for the scribbler.
    ZelIPCBuffer view(name, size, ZelIPCBuffer::OpenExisting, ZelIPCBuffer::LocalLock);
    if (!view.IsValid()) return 2;
    const int64_t mapped = view.GetSize();
    ZelIPCConnection connection("quarn.test.bin", static_cast<uint64_t>(size));

    std::atomic<bool> stop{false};
    std::thread scribbler;
    if (garbage) {
        scribbler = std::thread([&] {
            std::mt19937_64 random(7);
            auto* base = static_cast<uint8_t*>(view.GetBaseAddr());
            const int64_t entries = mapped / 64;
            while (!stop.load()) {
                const uint64_t word = random();
                // The header or the first 24 bytes (size, next, id) of a 64-aligned entry.
                const int64_t at = random() % 2 == 0 ? int64_t(random() % 4) * 8
                                                     : int64_t(random() % entries) * 64 + int64_t(random() % 3) * 8;
                __atomic_store_n(reinterpret_cast<uint64_t*>(base + at), word, __ATOMIC_RELAXED);
            }
        });
    }

    BinPeer::WriteLine("ready");
    std::mt19937_64 junk(11);
    long ok = 0, bad = 0, missing = 0;
    std::string line;
    while (BinPeer::ReadLine(line)) {
        std::istringstream in(line);
        std::string verb;
        in >> verb;
        if (verb == "img") {
            int32_t id = 0;
            int64_t offset = 0, bytes = 0;
            std::string sha;
            in >> id >> offset >> bytes >> sha;
            {
                ZelIPCImageBin::AutoReleaseContent content = bin.Get(&connection, id, offset, bytes);
                const void* image = content.Get();
                if (image == nullptr) {
                    ++missing;
                } else if (BinPeer::Sha256Hex(image, static_cast<size_t>(bytes)) == sha) {
                    ++ok;
                } else {
                    ++bad;
                }
            }
            BinPeer::WriteLine("rel " + std::to_string(id) + " " + std::to_string(offset) + " " +
                               std::to_string(bytes));
            if (garbage) {
                const int64_t offsets[] = {0, 63, 100, mapped, -64, INT64_MAX, int64_t(junk() % uint64_t(mapped))};
                BinPeer::WriteLine("junk " + std::to_string(int32_t(junk() % 4)) + " " +
                                   std::to_string(offsets[junk() % 7]) + " " +
                                   std::to_string(int64_t(junk() % uint64_t(2 * mapped)) - 64));
            }
        } else if (verb == "probe") {
            // Offsets no entry can have: 0, not a multiple of 64, past the end, and an entry
            // whose bytes would end past the mapping.
            int nulls = 0;
            const int64_t probes[][2] = {{0, 64}, {63, 64}, {100, 64}, {mapped, 64}, {mapped - 64, 128}};
            for (const auto& probe : probes) {
                if (bin.Get(&connection, 0, probe[0], probe[1]).Get() == nullptr) ++nulls;
            }
            std::fprintf(stderr, "game: probe %d/5 null\n", nulls);
        } else if (verb == "end") {
            break;
        }
    }
    stop.store(true);
    if (scribbler.joinable()) scribbler.join();
    std::fprintf(stderr, "game: ok=%ld bad=%ld null=%ld\n", ok, bad, missing);
    return 0;
}
