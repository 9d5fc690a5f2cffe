/*
 * Converts a plan to and from its binary KPP2 form, a fixed run of sections: header, locales,
 * folders, files, stream files and three lists of copy operations. The reading and writing
 * functions mirror each other field by field, so a change to one side needs the same change on the
 * other. Later sections lean on earlier ones: files name folders by position, and
 * checkCopyOperations runs last because it needs the finished lists. Most numbers are packed into
 * one to nine bytes. Bad or short input ends in a std::runtime_error, which can leave the plan
 * partly filled.
 */
#include "kvp/patchplan/PatchPlanFile.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <unordered_map>

namespace kvp::patchplan {
namespace {

// The versions the writer stamps. The reader refuses a header version from 3, copy operations from
// 3 and other sections from 2, so raising a constant without its limit yields plans that cannot be
// read back.
constexpr uint16_t kHeaderVersion = 2;
constexpr uint64_t kSectionVersion = 1;
constexpr uint64_t kCopySectionVersion = 2;
// Strings are read in pieces, so a damaged length costs no more memory than the input holds.
constexpr size_t kStringPiece = 64 * 1024;
// The first value an int64_t cannot hold. checkSide compares the size with it before subtracting,
// so kLargestSpan - size cannot wrap, and an accepted offset plus size stays below it.
constexpr uint64_t kLargestSpan = uint64_t(1) << 63;

[[noreturn]] void malformed(const std::string& what) { throw std::runtime_error("Malformed patch plan: " + what); }
[[noreturn]] void endsEarly() { malformed("the file ends early"); }

// The table is indexed without a test: the caller must refuse kinds above 4 first. No length
// exceeds the 32 bytes of FileEntry::hash, which readFileSection relies on when it reads straight
// into that array.
size_t digestLength(uint8_t hashKind) {
    static constexpr size_t kLengths[] = {16, 20, 32, 4, 8};
    return kLengths[hashKind];
}

// Plan paths are joined onto the install folder: no root, no way out of it, no NUL.
void checkName(const std::string& name) {
    const auto refuse = [&](const char* why) { malformed(std::string(why) + " in name \"" + name + "\""); };
    // The message would end at the NUL.
    if (name.find('\0') != std::string::npos) malformed("a NUL byte in a name");
    // An empty name passes, and has to: writeFolderSection stores entry 0 with one.
    if (!name.empty() && name[0] == '/') refuse("an absolute path");
    size_t start = 0;
    // Splits at either slash and compares whole components, so "a..b" passes while "a/../b" yields
    // "a", then ".." and is refused. The last component ends at size(), which moves start to
    // size() + 1 and stops the loop.
    while (start <= name.size()) {
        const size_t end = std::min(name.find_first_of("/\\", start), name.size());
        if (std::string_view(name).substr(start, end - start) == "..") refuse("a parent folder component");
        start = end + 1;
    }
}

// Reads the sections, knowing (where the stream can tell) how many bytes are left, so
// that no count larger than the rest of the file is believed.
class Input {
public:
    // Measures the input by seeking to its end and back. A stream that cannot seek leaves mEnd
    // empty, which turns off the check in count(). The failbit is cleared because a failed seek
    // must not stop the reads that follow; badbit stays set.
    explicit Input(std::istream& in) : mIn(in) {
        const auto here = in.tellg();
        if (here < 0) return;
        in.seekg(0, std::ios::end);
        const auto end = in.tellg();
        in.seekg(here);
        if (end >= here && in) mEnd = end;
        in.clear(in.rdstate() & ~std::ios::failbit);
    }

    uint64_t number() {
        uint64_t value = 0;
        readPackedUnsigned(mIn, value);
        return value;
    }

    // A count of elements, each of which takes at least one byte.
    uint64_t count() {
        const uint64_t n = number();
        const auto left = bytesLeft();
        // Without a known end the count passes as it is, and the element reads throw once the
        // input runs out.
        if (left && n > *left)
            malformed("a count of " + std::to_string(n) + " exceeds the " + std::to_string(*left) + " bytes left");
        return n;
    }

    std::string string() {
        std::string s;
        readPackedString(mIn, s);
        return s;
    }

    void bytes(void* data, size_t size) {
        mIn.read(static_cast<char*>(data), std::streamsize(size));
        // gcount shows a short read directly, so the stream state needs no separate test.
        if (size_t(mIn.gcount()) != size) endsEarly();
    }

private:
    std::optional<uint64_t> bytesLeft() {
        if (!mEnd) return std::nullopt;
        const auto here = mIn.tellg();
        if (here < 0 || here > *mEnd) return std::nullopt;
        return uint64_t(*mEnd - here);
    }

    std::istream& mIn;
    std::optional<std::streamoff> mEnd;
};

// The order of the entries matters: file entries refer to locales by position, and stream n + 1
// belongs to target locale n.
void readLocaleSection(Input& in, std::vector<std::string>& locales) {
    const uint64_t version = in.number();
    if (version >= 2) throw std::runtime_error("Unsupported locale version. (" + std::to_string(version) + ")");
    const uint64_t count = in.count();
    locales.clear();
    for (uint64_t i = 0; i < count; ++i) locales.push_back(in.string());
}

void readFolderSection(Input& in, std::vector<std::filesystem::path>& folders) {
    const uint64_t version = in.number();
    if (version >= 2) throw std::runtime_error("Unsupported folder version. (" + std::to_string(version) + ")");
    const uint64_t count = in.count();
    // An empty section leaves the list as it was (empty in a new plan).
    if (count == 0) return;
    folders.clear();
    for (uint64_t i = 0; i < count; ++i) {
        const uint64_t parent = in.number();
        const std::string name = in.string();
        checkName(name);
        // Parent 0 stands for the root, so the name alone is the path. The entries (0, ""), (0,
        // "data"), (1, "maps") give an empty path, data and data/maps.
        if (parent == 0) {
            folders.emplace_back(name);
        } else if (parent < i) {
            // A parent must come before its child, because its full path has to be complete when
            // the child's is joined to it. This also rules out cycles.
            folders.push_back(folders[parent] / name);
        } else {
            malformed("folder " + std::to_string(i) + " names folder " + std::to_string(parent) + " as its parent");
        }
    }
}

void readFileSection(Input& in, uint8_t hashKind, const std::vector<std::filesystem::path>& folders,
                     std::vector<FileEntry>& files) {
    const uint64_t version = in.number();
    if (version >= 2) throw std::runtime_error("Unsupported Files version.(" + std::to_string(version) + ")");
    // This must precede digestLength below. It applies to an empty list too.
    if (hashKind >= 5) throw std::runtime_error("Unknown Hash");
    const uint64_t count = in.count();
    files.clear();
    for (uint64_t i = 0; i < count; ++i) {
        FileEntry file;
        const uint64_t folder = in.number();
        const std::string name = in.string();
        checkName(name);
        // Folder 0 is the root here as well, whatever the folder list holds, so a list without
        // folders can still have files at the top level.
        if (folder == 0) {
            file.path = name;
        } else if (folder < folders.size()) {
            file.path = (folders[folder] / name).string();
        } else {
            malformed("file \"" + name + "\" names folder " + std::to_string(folder) + " of " +
                      std::to_string(folders.size()));
        }
        file.size = in.number();
        // Stored in seconds' worth of units; wraps like the 64-bit product it stands for.
        file.timestamp = static_cast<int64_t>(in.number() * 1000u);
        file.hashLength = digestLength(hashKind);
        // The digest length is not stored but follows from the hash kind in the header. A wrong
        // length here would shift everything read after it.
        in.bytes(file.hash.data(), file.hashLength);
        const uint64_t locales = in.count();
        for (uint64_t l = 0; l < locales; ++l) file.localeIndices.push_back(static_cast<uint32_t>(in.number()));
        files.push_back(std::move(file));
    }
}

void readStreamFileSection(Input& in, std::vector<StreamFile>& streams) {
    const uint64_t version = in.number();
    if (version >= 2) throw std::runtime_error("Unsupported Stream Files version.(" + std::to_string(version) + ")");
    const uint64_t count = in.count();
    streams.clear();
    for (uint64_t i = 0; i < count; ++i) {
        StreamFile stream;
        stream.name = in.string();
        stream.value = in.number();
        streams.push_back(std::move(stream));
    }
}

void readCopyOperationSection(Input& in, std::vector<CopyOperation>& operations) {
    const uint64_t version = in.number();
    if (version >= 3) throw std::runtime_error("Unsupported Copy Operation version. (" + std::to_string(version) + ")");
    const uint64_t count = in.count();
    operations.clear();
    for (uint64_t i = 0; i < count; ++i) {
        CopyOperation op;
        // The low two bits are the kind and the rest is the index: 6 becomes kind 2, a target
        // file, with index 1. Whether that object exists is left to checkCopyOperations.
        op.source = FileIndex::fromValue(static_cast<uint32_t>(in.number()));
        op.sourceOffset = in.number();
        op.size = in.number();
        op.target = FileIndex::fromValue(static_cast<uint32_t>(in.number()));
        op.targetOffset = in.number();
        // Before version 2 each operation ends with one more number. It is dropped, but must be
        // read so that the next operation starts at the right byte.
        if (version < 2) in.number();
        operations.push_back(op);
    }
}

// Written byte by byte, so the result does not depend on the host's byte order: 0x0102 becomes 02
// 01.
void writeLE16(std::ostream& out, uint16_t value) {
    const char bytes[2] = {char(value & 0xFF), char(value >> 8)};
    out.write(bytes, 2);
}

void writeLocaleSection(std::ostream& out, const std::vector<std::string>& locales) {
    writePackedUnsigned(out, kSectionVersion);
    writePackedUnsigned(out, locales.size());
    for (const auto& locale : locales) writePackedString(out, locale);
}

void writeFolderSection(std::ostream& out, const std::vector<std::filesystem::path>& folders) {
    writePackedUnsigned(out, kSectionVersion);
    writePackedUnsigned(out, folders.size());
    if (folders.empty()) return;
    // Entry 0 is written as the nameless root without looking at folders[0], so that element is
    // expected to be the empty path.
    writePackedUnsigned(out, 0);
    writePackedString(out, std::string());
    for (size_t b = 1; b < folders.size(); ++b) {
        const auto parent = folders[b].parent_path();
        size_t found = b;
        // Looks only at earlier folders, nearest first, since readFolderSection accepts no later
        // parent. The test runs before the decrement, so p goes from b - 1 to 0 without wrapping.
        // For "data" the parent is the empty path, which matches the root at 0.
        for (size_t p = b; p-- > 0;) {
            if (folders[p] == parent) {
                found = p;
                break;
            }
        }
        // Leaving the folder out would make the count wrong.
        if (found == b) throw std::runtime_error("Unexpected Path Cannot be found. (" + folders[b].string() + ")");
        writePackedUnsigned(out, found);
        writePackedString(out, folders[b].filename().string());
    }
}

void writeFileSection(std::ostream& out, const std::vector<FileEntry>& files,
                      const std::vector<std::filesystem::path>& folders) {
    std::unordered_map<std::string, size_t> positions;
    // Of two equal folder paths the later position wins. Both lead back to the same path on
    // reading.
    for (size_t i = 0; i < folders.size(); ++i) positions.insert_or_assign(folders[i].string(), i);
    writePackedUnsigned(out, kSectionVersion);
    writePackedUnsigned(out, files.size());
    for (const auto& file : files) {
        const size_t slash = file.path.rfind('/');
        // "data/maps/a.bin" looks up "data/maps" and stores "a.bin". A top-level file looks up the
        // empty path, so the folder list needs a root entry as soon as there is such a file.
        const std::string key = slash == std::string::npos ? std::string() : file.path.substr(0, slash);
        const auto folder = positions.find(key);
        if (folder == positions.end()) throw std::runtime_error("Unexpected Path Cannot be found. (" + file.path + ")");
        // Without this test the write below would read past the end of the array.
        if (file.hashLength > file.hash.size()) {
            throw std::runtime_error("Digest of " + file.path + " is longer than 32 bytes");
        }
        writePackedUnsigned(out, folder->second);
        writePackedString(out, slash == std::string::npos ? file.path : file.path.substr(slash + 1));
        writePackedUnsigned(out, file.size);
        // The remainder is lost: 5123 is stored as 5 and reads back as 5000. Negative multiples of
        // 1000 survive, because the reader's multiplication wraps back: -5000 is stored as 2^64 -
        // 5.
        writePackedUnsigned(out, static_cast<uint64_t>(file.timestamp / 1000));
        // No length goes before the digest, so hashLength must agree with the plan's hash kind for
        // the list to read back.
        out.write(reinterpret_cast<const char*>(file.hash.data()), std::streamsize(file.hashLength));
        writePackedUnsigned(out, file.localeIndices.size());
        for (const uint32_t locale : file.localeIndices) writePackedUnsigned(out, locale);
    }
}

void writeCopyOperationSection(std::ostream& out, const std::vector<CopyOperation>& operations) {
    writePackedUnsigned(out, kCopySectionVersion);
    writePackedUnsigned(out, operations.size());
    for (const auto& op : operations) {
        writePackedUnsigned(out, op.source.value());
        writePackedUnsigned(out, op.sourceOffset);
        writePackedUnsigned(out, op.size);
        writePackedUnsigned(out, op.target.value());
        writePackedUnsigned(out, op.targetOffset);
    }
}

const char* kindName(FileKind kind) {
    switch (kind) {
    case FileKind::SourceFile: return "source file";
    case FileKind::Stream: return "stream";
    case FileKind::TargetFile: return "target file";
    case FileKind::MemoryBuffer: return "memory buffer";
    }
    return "";
}

// One side of an operation: a kind its list allows and an object that exists.
void checkSide(const PatchPlan& plan, const char* list, size_t position, const char* side, FileIndex index,
               FileKind kind, bool bufferAllowed, uint64_t offset, uint64_t size) {
    const auto refuse = [&](const std::string& why) {
        malformed(std::string(list) + " copy operation " + std::to_string(position) + " " + side + " " + why);
    };
    const FileKind found = index.fileKind();
    if (found != kind && !(bufferAllowed && found == FileKind::MemoryBuffer)) {
        refuse(std::string("a ") + kindName(found));
    }
    // The limit depends on the kind found, not the kind expected, because a memory buffer may
    // stand in for a file.
    uint64_t limit = 0;
    switch (found) {
    case FileKind::SourceFile: limit = plan.sourceFiles.size(); break;
    case FileKind::TargetFile: limit = plan.targetFiles.size(); break;
    // One shared stream plus one for each target locale: two locales allow the indices 0 to 2. The
    // list of stream files does not enter into it.
    case FileKind::Stream: limit = plan.targetLocales.size() + 1; break;
    case FileKind::MemoryBuffer: limit = 2; break;
    }
    if (index.index >= limit)
        refuse(std::string(kindName(found)) + " " + std::to_string(index.index) + " of " + std::to_string(limit));
    // Spans are signed further on.
    if (size >= kLargestSpan || offset >= kLargestSpan - size) refuse("a span past 2^63 bytes");
}

}  // namespace

// The leading one bits of the first byte tell how many bytes follow, and its remaining bits hold
// the top of the value; the lower bytes follow, least significant first. 300 is 0x12C and becomes
// 81 2C. Each limit is one below what the bits could hold, so 127 already takes two bytes, 80 7F.
void writePackedUnsigned(std::ostream& output, uint64_t value) {
    uint8_t bytes[9];
    size_t follow = 0;
    if (value <= 126) {
        bytes[0] = uint8_t(value);
    } else if (value <= 16382) {
        bytes[0] = uint8_t(0x80 | value >> 8), follow = 1;
    } else if (value <= 536870910) {
        bytes[0] = uint8_t(0xC0 | value >> 24), follow = 3;
    } else if (value <= 17592186044414) {
        bytes[0] = uint8_t(0xE0 | value >> 40), follow = 5;
    } else if (value <= 576460752303423486) {
        bytes[0] = uint8_t(0xF0 | value >> 56), follow = 7;
    } else {
        // This first byte carries no bits of the value; all eight bytes follow.
        bytes[0] = 0xFF, follow = 8;
    }
    for (size_t i = 0; i < follow; ++i) bytes[1 + i] = uint8_t(value >> (8 * i));
    output.write(reinterpret_cast<const char*>(bytes), std::streamsize(1 + follow));
}

// Undoes writePackedUnsigned: 81 2C gives high 1 and low 0x2C, and 1 << 8 | 0x2C is 300. A longer
// form than needed is accepted too, so 80 05 reads as 5.
void readPackedUnsigned(std::istream& input, uint64_t& value) {
    const int first = input.get();
    if (first == std::char_traits<char>::eof()) endsEarly();
    size_t follow = 0;
    uint64_t high = 0;
    if (first < 0x80) {
        value = uint64_t(first);
        return;
    } else if (first < 0xC0) {
        follow = 1, high = first & 0x3F;
    } else if (first < 0xE0) {
        follow = 3, high = first & 0x1F;
    } else if (first < 0xF0) {
        follow = 5, high = first & 0x0F;
    } else if (first < 0xF8) {
        follow = 7, high = first & 0x07;
    } else if (first == 0xFF) {
        follow = 8;
    } else {
        // The bytes 0xF8 to 0xFE end up here; the writer produces none of them.
        malformed("a packed number begins with the byte " + std::to_string(first));
    }
    uint8_t bytes[8];
    input.read(reinterpret_cast<char*>(bytes), std::streamsize(follow));
    if (size_t(input.gcount()) != follow) endsEarly();
    uint64_t low = 0;
    for (size_t i = 0; i < follow; ++i) low |= uint64_t(bytes[i]) << (8 * i);
    // With eight bytes following, the shift would be by 64 bits, which is undefined for a 64-bit
    // type, so that case takes low alone.
    value = follow == 8 ? low : high << (8 * follow) | low;
}

// The length counts bytes, not characters, and no terminator is stored.
void writePackedString(std::ostream& output, const std::string& value) {
    writePackedUnsigned(output, value.size());
    output.write(value.data(), std::streamsize(value.size()));
}

void readPackedString(std::istream& input, std::string& value) {
    uint64_t length = 0;
    readPackedUnsigned(input, length);
    value.clear();
    // Grows the string by one piece only after the previous piece has fully arrived. A length of
    // 150000 is read as 65536, 65536 and 18928 bytes; a length of zero reads nothing.
    while (value.size() < length) {
        const size_t piece = size_t(std::min<uint64_t>(length - value.size(), kStringPiece));
        const size_t had = value.size();
        value.resize(had + piece);
        input.read(value.data() + had, std::streamsize(piece));
        if (size_t(input.gcount()) != piece) endsEarly();
    }
}

// Ties each list to the one kind it may read from, while the target is a target file in all three.
// Memory buffers are allowed on either side, but only in the local list and only when kInPlaceFlag
// is set. The first bad operation throws, named by its list and its position there.
void checkCopyOperations(const PatchPlan& plan) {
    const bool inPlace = (plan.flags & kInPlaceFlag) != 0;
    const struct {
        const char* name;
        const std::vector<CopyOperation>& operations;
        FileKind source;
        bool buffers;
    } lists[] = {{"local", plan.localCopyOperations, FileKind::SourceFile, inPlace},
                 {"stream", plan.streamCopyOperations, FileKind::Stream, false},
                 {"target", plan.targetCopyOperations, FileKind::TargetFile, false}};
    for (const auto& list : lists) {
        for (size_t i = 0; i < list.operations.size(); ++i) {
            const auto& op = list.operations[i];
            checkSide(plan, list.name, i, "reads", op.source, list.source, list.buffers, op.sourceOffset, op.size);
            checkSide(plan, list.name, i, "writes", op.target, FileKind::TargetFile, list.buffers, op.targetOffset,
                      op.size);
        }
    }
}

// Replaces the lists in place and leaves the selected locale indices alone. Those are positions in
// the old locale lists, so selectLocale has to run again after a plan is read into an object
// already in use.
void readPatchPlan(std::istream& input, PatchPlan& plan) {
    Input in(input);
    char signature[4];
    in.bytes(signature, sizeof signature);
    if (std::memcmp(signature, "KPP2", 4) != 0) {
        // The array has no terminating NUL, hence the explicit length of 4.
        throw std::runtime_error("File signature doesn't match KPP2. (" + std::string(signature, 4) + ")");
    }
    std::copy(std::begin(signature), std::end(signature), plan.signature.begin());
    uint8_t versionAndFlags[4];
    in.bytes(versionAndFlags, sizeof versionAndFlags);
    // Low byte first, as writeLE16 stores it. The bytes are unsigned, so no sign bits spread into
    // the upper half.
    plan.version = uint16_t(versionAndFlags[0] | versionAndFlags[1] << 8);
    plan.flags = uint16_t(versionAndFlags[2] | versionAndFlags[3] << 8);
    const uint64_t header = in.number();
    if (header >= 3) throw std::runtime_error("Unsupported header version. (" + std::to_string(header) + ")");
    plan.sourceHashKind = uint8_t(in.number());
    plan.targetHashKind = uint8_t(in.number());
    plan.fromVersion = in.string();
    plan.toVersion = in.string();
    readLocaleSection(in, plan.sourceLocales);
    readLocaleSection(in, plan.targetLocales);
    readFolderSection(in, plan.sourceFolders);
    readFolderSection(in, plan.targetFolders);
    // Each file list needs the hash kind and the folders of its own version, so both must have
    // been read by now.
    readFileSection(in, plan.sourceHashKind, plan.sourceFolders, plan.sourceFiles);
    readFileSection(in, plan.targetHashKind, plan.targetFolders, plan.targetFiles);
    readStreamFileSection(in, plan.streamFiles);
    readCopyOperationSection(in, plan.localCopyOperations);
    readCopyOperationSection(in, plan.streamCopyOperations);
    readCopyOperationSection(in, plan.targetCopyOperations);
    checkCopyOperations(plan);
}

// Writes the literal signature, not plan.signature. Folders without an earlier parent or files
// without a listed folder throw midway, when part of the output is already written. Stream errors
// are tested once at the end, since a failed stream stays failed and ignores later writes.
void writePatchPlan(const PatchPlan& plan, std::ostream& output) {
    output.write("KPP2", 4);
    writeLE16(output, plan.version);
    writeLE16(output, plan.flags);
    writePackedUnsigned(output, kHeaderVersion);
    writePackedUnsigned(output, plan.sourceHashKind);
    writePackedUnsigned(output, plan.targetHashKind);
    writePackedString(output, plan.fromVersion);
    writePackedString(output, plan.toVersion);
    writeLocaleSection(output, plan.sourceLocales);
    writeLocaleSection(output, plan.targetLocales);
    writeFolderSection(output, plan.sourceFolders);
    writeFolderSection(output, plan.targetFolders);
    writeFileSection(output, plan.sourceFiles, plan.sourceFolders);
    writeFileSection(output, plan.targetFiles, plan.targetFolders);
    // The counterpart of readStreamFileSection: version, count, then name and value of each
    // stream.
    writePackedUnsigned(output, kSectionVersion);
    writePackedUnsigned(output, plan.streamFiles.size());
    for (const auto& stream : plan.streamFiles) {
        writePackedString(output, stream.name);
        writePackedUnsigned(output, stream.value);
    }
    writeCopyOperationSection(output, plan.localCopyOperations);
    writeCopyOperationSection(output, plan.streamCopyOperations);
    writeCopyOperationSection(output, plan.targetCopyOperations);
    // A plan cut short by a full disk must not pass for a written one.
    if (!output) throw std::runtime_error("Unable to write the patch plan");
}

}  // namespace kvp::patchplan
