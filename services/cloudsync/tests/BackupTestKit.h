/*
 * Builds the disk layout the backup and swap tests run on and reads results back by means
 * independent of the code under test. SaveHome makes the folders and fills the criteria by hand,
 * write and clearSaves set up a case, and saves shows what is left as a map that can be compared
 * whole. pythonReadsBackup and sha256 use python's own struct and hashlib, so a mistake shared by
 * the C++ writer and reader still shows up.
 */
#pragma once

// A temporary home with a game's save folder, the two state folders and the criteria
// "<include>%Home%/Documents/Game/</include>" with ".tmp" ignored, for the backup and swap
// tests; python reads the files the code writes.

#include <vel/foundation/testing/AssertRecorder.h>
#include <vel/foundation/testing/RecordingServices.h>
#include <vel/services/cloudsync/CloudSyncInputParams.h>
#include <vel/services/cloudsync/LocalState.h>

#include <quarn/test/TestKit.h>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace cloudsync_test {

using namespace vel::services::cloudsync;

// What python finds in a backup: "magic", "version", "inner" magic and version, then one
// "record <length> <sha256 of the bytes>" per record ("record -1 -"), then "rest <bytes left>".
inline std::vector<std::string> pythonReadsBackup(const std::string& path) {
    // The script walks the layout front to back, all numbers big-endian. Files of equal size and
    // digest share one record, so it expects as many records as there are distinct (size, digest)
    // pairs: three entries of which two hold the same bytes give two records. A read past the end
    // exits with "cut at" and the offset, and bytes nobody consumed show in "rest".
    const auto run = Quarn::Test::RunPython(R"PY(
import hashlib, struct, sys
data = open(sys.argv[1], 'rb').read()
at = 0
def take(n):
    global at
    if at + n > len(data): raise SystemExit('cut at %d' % at)
    piece = data[at:at + n]; at += n; return piece
def u32(): return struct.unpack('>I', take(4))[0]
def blob():
    n = u32()
    return b'' if n == 0xFFFFFFFF else take(n)
print('magic 0x%x' % u32()); print('version %d' % u32())
inner = u32(); inner_version = struct.unpack('>i', take(4))[0]
print('inner 0x%x %d' % (inner, inner_version))
take(16)
entries = struct.unpack('>i', take(4))[0]
keys = set()
for _ in range(entries):
    blob(); blob(); size = struct.unpack('>q', take(8))[0]; digest = blob(); take(9); take(9)
    keys.add((size, digest))
blob(); count = u32()
for _ in range(count): blob()
blob()
for _ in range(len(keys)):
    n = u32()
    if n == 0xFFFFFFFF: print('record -1 -')
    else: print('record %d %s' % (n, hashlib.sha256(take(n)).hexdigest()))
print('rest %d' % (len(data) - at))
)PY",
                                            {path});
    // Does not stop the test: after a failure the lines printed up to then are still returned, and
    // the caller's comparison shows how far the script got.
    EXPECT_TRUE(run.ok()) << run.err;
    return Quarn::Test::Lines(run.out);
}

// The bytes go in through standard input, so NULs and newlines in them count. The result has the
// form of the digests in pythonReadsBackup's record lines.
inline std::string sha256(const std::string& bytes) {
    const auto run = Quarn::Test::RunPython(
            "import hashlib,sys; print(hashlib.sha256(sys.stdin.buffer.read()).hexdigest())", {}, bytes);
    EXPECT_TRUE(run.ok()) << run.err;
    return run.out.substr(0, run.out.find('\n'));
}

// Tells an untouched file from a rewritten one: a file renamed into place has another inode than
// the one it replaced while that still existed, even with the same bytes and time.
struct FileFacts {
    ino_t inode = 0;
    time_t mtime = 0;
    bool operator==(const FileFacts&) const = default;
};

inline FileFacts factsOf(const std::string& path) {
    struct stat info {};
    // lstat describes a link itself, not its target. A missing file gives zeros, so two missing
    // files compare equal.
    if (::lstat(path.c_str(), &info) != 0) return {};
    return {info.st_ino, info.st_mtime};
}

class SaveHome {
public:
    explicit SaveHome(const std::string& prefix, const std::string& parent = {}) : dir(prefix, parent) {
        std::filesystem::create_directories(game());
        std::filesystem::create_directories(quarn());
        std::filesystem::create_directories(ambrel());
        // The rules are set directly in the lines below, so tests using this home do not depend on
        // how criteria text is parsed.
        criteria = std::make_shared<SaveFileCriteria>("<saveFileCriteria/>", "", nullptr);
        criteria->pathSubstituter = PathSubstituter(std::vector<PathVariable>{{"%Home%", home()}});
        criteria->rootFolders = {game()};
        criteria->includeRules = {{game(), "*"}};
        criteria->ignoredExtensions = {".tmp"};
    }

    std::string home() const { return dir.path() + "/home/"; }
    std::string game() const { return home() + "Documents/Game/"; }
    std::string quarn() const { return dir.path() + "/quarn/"; }
    std::string ambrel() const { return dir.path() + "/ambrel/"; }
    CloudSyncInputParams params() const {
        return {vel::domain::model::cloudsync::CloudId("cloud"),
                vel::domain::model::cloudsync::CloudSyncType::PreGameLaunch, criteria, quarn(), ambrel()};
    }

    // The files below the save folder with their bytes, links as "-> target".
    std::map<std::string, std::string> saves() const { return tree(game()); }
    static std::map<std::string, std::string> tree(const std::string& root) {
        std::map<std::string, std::string> found;
        // The iterator would throw on a missing folder; an empty map lets a test compare that case
        // too.
        if (!std::filesystem::exists(root)) return found;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
            // root has to end in '/': below "/t/Game/" the file "/t/Game/a/slot.sav" becomes
            // "a/slot.sav". Empty folders leave no entry.
            const std::string relative = entry.path().string().substr(root.size());
            // Asked first because is_regular_file follows links and would show a link to a file as
            // that file's bytes.
            if (entry.is_symlink()) {
                found[relative] = "-> " + std::filesystem::read_symlink(entry.path()).string();
            } else if (entry.is_regular_file()) {
                found[relative] = Quarn::Test::ReadFile(entry.path());
            }
        }
        return found;
    }
    // Adds or overwrites the named files and leaves others alone; "a/slot.sav" gets its folder
    // made.
    void write(const std::map<std::string, std::string>& files) const {
        for (const auto& [name, bytes] : files) {
            std::filesystem::create_directories(std::filesystem::path(game() + name).parent_path());
            Quarn::Test::WriteFile(game() + name, bytes);
        }
    }
    void clearSaves() const {
        std::filesystem::remove_all(game());
        // The root itself must exist again, since openSaveFolder fails without it.
        std::filesystem::create_directories(game());
    }

    Quarn::Test::TempDir dir;
    std::shared_ptr<SaveFileCriteria> criteria;
};

}  // namespace cloudsync_test
