// A plan file spelled out field by field, so that a test can change any one of them
// (a version, a count, an index) to something the writer would never write.
#pragma once

#include "kvp/patchplan/PatchPlanFile.h"

#include <array>
#include <cstdint>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace kvp::patchplan::test {

struct RawFile {
    uint64_t folder = 0;
    std::string name;
    uint64_t size = 0;
    uint64_t time = 0;
    std::vector<uint64_t> locales;
};

struct PlanBytes {
    std::string signature = "KPP2";
    uint16_t version = 1;
    uint16_t flags = 0;
    uint64_t header = 2;
    std::array<uint64_t, 2> hashKind{0, 0};
    std::string fromVersion = "1.0";
    std::string toVersion = "1.1";
    std::array<uint64_t, 2> localeVersion{1, 1};
    std::array<std::vector<std::string>, 2> locales;
    std::array<uint64_t, 2> folderVersion{1, 1};
    std::array<std::vector<std::pair<uint64_t, std::string>>, 2> folders{{{{0, ""}}, {{0, ""}}}};
    std::array<uint64_t, 2> fileVersion{1, 1};
    std::array<std::vector<RawFile>, 2> files;
    uint64_t streamVersion = 1;
    std::vector<std::pair<std::string, uint64_t>> streams;
    std::array<uint64_t, 3> copyVersion{2, 2, 2};
    // local, stream, target: source, sourceOffset, size, target, targetOffset.
    std::array<std::vector<std::array<uint64_t, 5>>, 3> copies;

    std::string bytes() const {
        static constexpr size_t kDigest[] = {16, 20, 32, 4, 8};
        std::ostringstream out;
        const auto n = [&](uint64_t v) { writePackedUnsigned(out, v); };
        const auto s = [&](const std::string& v) { writePackedString(out, v); };
        out << signature;
        out.put(char(version & 0xFF)).put(char(version >> 8)).put(char(flags & 0xFF)).put(char(flags >> 8));
        n(header), n(hashKind[0]), n(hashKind[1]), s(fromVersion), s(toVersion);
        for (int v = 0; v < 2; ++v) {
            n(localeVersion[v]), n(locales[v].size());
            for (const auto& l : locales[v]) s(l);
        }
        for (int v = 0; v < 2; ++v) {
            n(folderVersion[v]), n(folders[v].size());
            for (const auto& [parent, name] : folders[v]) n(parent), s(name);
        }
        for (int v = 0; v < 2; ++v) {
            n(fileVersion[v]), n(files[v].size());
            for (const auto& f : files[v]) {
                n(f.folder), s(f.name), n(f.size), n(f.time);
                for (size_t i = 0; i < (hashKind[v] < 5 ? kDigest[hashKind[v]] : 0); ++i) out.put(char(0xA0 + i));
                n(f.locales.size());
                for (const auto l : f.locales) n(l);
            }
        }
        n(streamVersion), n(streams.size());
        for (const auto& [name, value] : streams) s(name), n(value);
        for (int c = 0; c < 3; ++c) {
            n(copyVersion[c]), n(copies[c].size());
            for (const auto& op : copies[c]) {
                for (const auto v : op) n(v);
                if (copyVersion[c] < 2) n(99);
            }
        }
        return out.str();
    }
};

// One of each: two source and two target files in folders, a stream and an operation in
// every list.
inline PlanBytes samplePlanBytes() {
    PlanBytes p;
    p.locales = {std::vector<std::string>{"en", "fr"}, {"en", "fr", "de"}};
    p.folders[0] = {{0, ""}, {0, "data"}, {1, "maps"}};
    p.folders[1] = {{0, ""}, {0, "data"}, {1, "maps"}, {0, "bin"}};
    p.files[0] = {{2, "x.dat", 300, 1234, {}}, {0, "readme.txt", 20, 7, {1}}};
    p.files[1] = {{2, "x.dat", 400, 1300, {}}, {3, "game", 90000, 8, {0, 2}}};
    p.streams = {{"main.kps", 5}, {"en.kps", 6}};
    p.copies[0] = {{{0, 0, 300, 2, 0}}};
    p.copies[1] = {{{1, 10, 100, 2, 300}}, {{5, 0, 90000, 6, 0}}};
    p.copies[2] = {{{2, 0, 20, 6, 100}}};
    return p;
}

}  // namespace kvp::patchplan::test
