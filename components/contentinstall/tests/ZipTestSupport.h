/*
 * Makes zip archives for tests and reads back their layout with a second, independent reader, so
 * that offsets and sizes can be checked against it. One function writes files and packs them with
 * the zip tool; the other runs a Python script and parses its tab-separated lines into a listing.
 */
#pragma once

// Archives made at test time with Info-ZIP's zip, and what /usr/bin/python3's zipfile reads in
// them: each member's sizes, CRC and offsets (its data offset from its own local header) and the
// central directory's offset.

#include <quarn/test/TestKit.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace vel::components::contentInstall::test {

struct ZipMember {
    std::string name;
    uint64_t size = 0;
    uint64_t compressedSize = 0;
    uint32_t crc = 0;
    uint64_t header = 0;
    uint64_t data = 0;

    // Whole members can be compared in one expectation; the stream operator below makes a mismatch
    // readable.
    bool operator==(const ZipMember&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const ZipMember& m) {
    return out << m.name << " size=" << m.size << " compressed=" << m.compressedSize << " crc=" << m.crc
               << " header=" << m.header << " data=" << m.data;
}

struct ZipListing {
    std::vector<ZipMember> members;
    uint64_t centralDirectoryOffset = 0;
    uint64_t size = 0;

    // Returns the first member of that name, or null. The pointer is good only while the listing
    // lives and its members are not changed.
    const ZipMember* find(const std::string& name) const {
        for (const ZipMember& member : members)
            if (member.name == name) return &member;
        return nullptr;
    }
};

// A local header has 30 fixed bytes, with the lengths of name and extra field at 26 and 28. A
// header at 100 with a 5-byte name and 28 extra bytes puts the data at 163. The lengths are read
// from the file because the local extra field may differ from the central one.
inline constexpr const char* kListZip = R"PY(
import os, struct, sys, zipfile
path = sys.argv[1]
with zipfile.ZipFile(path) as z, open(path, 'rb') as f:
    for i in z.infolist():
        f.seek(i.header_offset)
        head = f.read(30)
        n, m = struct.unpack('<HH', head[26:30])
        print('member', i.filename, i.file_size, i.compress_size, i.CRC, i.header_offset,
              i.header_offset + 30 + n + m, sep='\t')
    print('start_dir', z.start_dir, os.path.getsize(path), sep='\t')
)PY";

inline ZipListing listZip(const std::string& path) {
    ZipListing listing;
    const auto listed = Quarn::Test::RunPython(kListZip, {path});
    // EXPECT and not ASSERT, since ASSERT cannot be used in a function that returns a value;
    // parsing goes on with what was printed.
    EXPECT_TRUE(listed.ok()) << listed.err;
    for (const std::string& line : Quarn::Test::Lines(listed.out)) {
        std::vector<std::string> fields;
        std::istringstream in(line);
        for (std::string field; std::getline(in, field, '\t');) fields.push_back(field);
        // Lines with another tag or field count are passed over, so a name that contains a tab
        // would be left out.
        if (fields.size() == 7 && fields[0] == "member") {
            listing.members.push_back({fields[1], std::stoull(fields[2]), std::stoull(fields[3]),
                                       static_cast<uint32_t>(std::stoul(fields[4])), std::stoull(fields[5]),
                                       std::stoull(fields[6])});
        } else if (fields.size() == 3 && fields[0] == "start_dir") {
            listing.centralDirectoryOffset = std::stoull(fields[1]);
            listing.size = std::stoull(fields[2]);
        }
    }
    return listing;
}

// For the shell; the text itself must hold no single quote.
inline std::string quoted(const std::string& text) { return "'" + text + "'"; }

// Writes the files (path inside the archive, content) below folder/content and zips them, in
// the order given, into folder/name with the options (e.g. "-0", "-fz", "-fd").
inline std::string makeZip(const Quarn::Test::TempDir& folder, const std::string& name,
                           const std::vector<std::pair<std::string, std::string>>& files,
                           const std::string& options = {}) {
    // The folder comes into being only through the files written to it, so the list must not be
    // empty.
    const std::string content = folder / (name + ".content");
    std::string paths;
    for (const auto& [path, data] : files) {
        const std::string full = content + "/" + path;
        EXPECT_TRUE(Quarn::Test::RunCommand({"mkdir", "-p", full.substr(0, full.rfind('/'))}).ok());
        Quarn::Test::WriteFile(full, data);
        paths += " " + quoted(path);
    }
    const std::string archive = folder / name;
    // Changing into the content folder makes the stored names relative. The options stay unquoted
    // so that the shell can split several of them. zip updates an archive that exists, so each
    // archive in a folder needs its own name.
    const auto zipped =
            Quarn::Test::RunShell("cd " + quoted(content) + " && zip -q -X " + options + " " + quoted(archive) + paths);
    EXPECT_TRUE(zipped.ok()) << zipped.err;
    return archive;
}

}  // namespace vel::components::contentInstall::test
