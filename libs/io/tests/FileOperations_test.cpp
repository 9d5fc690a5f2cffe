/*
 * Runs the File functions on real files in temporary folders and judges the outcome by independent
 * means: coreutils' stat and ls, mode bits, and the files' contents read back. Calls are repeated
 * with 8-, 16- and 32-bit paths in many places, so that the overloads are held to the same
 * results. Tests that touch process-wide state, such as the umask, the working directory or the
 * handler list, change it and then move it off the test's own values before they end. Cases that
 * need a second file system or another user skip where the machine cannot offer them.
 */
#include <quarn/io/FileOperations.h>

#include "DirTestSupport.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

using namespace Quarn::IO;
using IoDirTest::ModeOf;
using IoDirTest::PathExists;
using IoDirTest::Quote;
using IoDirTest::U16;
using IoDirTest::U32;
using Quarn::Test::ReadFile;
using Quarn::Test::RunShell;
using Quarn::Test::TempDir;
using Quarn::Test::WriteFile;

namespace {

// "size ctime mtime atime" of a path as coreutils' stat reports it (links followed).
std::string CoreutilsStat(const std::string& path) { return RunShell("stat -L -c '%s %Z %Y %X' " + Quote(path)).out; }

// Same field order and trailing newline as CoreutilsStat, so the two strings can be compared
// whole. kFileTimeCreation has to line up with %Z, the time of the last status change.
std::string OursStat(const std::string& path) {
    std::ostringstream s;
    s << File::GetSize(path.c_str()) << ' ' << File::GetTime(path.c_str(), kFileTimeCreation) << ' '
      << File::GetTime(path.c_str(), kFileTimeLastModification) << ' '
      << File::GetTime(path.c_str(), kFileTimeLastAccess) << '\n';
    return s.str();
}

// A path of exactly `bytes` bytes below dir, through nested folders, naming a file.
std::string PathOfLength(const TempDir& dir, size_t bytes) {
    std::string p = dir.path();
    // Each round adds 200 bytes, a slash and a 199-byte folder name, and stops once the rest fits
    // in one name of at most 200 bytes, below the usual 255-byte limit on a name. With a 20-byte
    // dir and bytes = 1023, p grows to 220, 420, 620, 820 and 1020, and the file name becomes 1023
    // - 1020 - 1 = 2 bytes long.
    while (p.size() + 1 + 200 < bytes) {
        p += "/" + std::string(199, 'd');
        mkdir(p.c_str(), 0755);
    }
    // The subtraction is unsigned, so bytes must be greater than the length of dir's path plus
    // one. The file itself is not created here, only the folders above it.
    p += "/" + std::string(bytes - p.size() - 1, 'f');
    return p;
}

}  // namespace

TEST(FileOperations, SizesAndTimesEqualCoreutilsStat) {
    QUARN_REQUIRE_TOOL("stat");
    TempDir dir;
    WriteFile(dir / "empty", "");
    WriteFile(dir / "some", std::string(70001, 'x'));
    // Modification and access time are set apart from each other, and the status change time stays
    // at the present, so a mix-up of any two fields shows in the comparison.
    ASSERT_TRUE(RunShell("touch -m -d @1234567890 " + Quote(dir / "some") + " && touch -a -d @987654321 " +
                         Quote(dir / "some"))
                        .ok());
    mkdir((dir / "folder").c_str(), 0755);
    // The target is relative to the folder that holds the link. Both sides must follow it and
    // report the 70001-byte file, not the link's own size.
    symlink("some", (dir / "link").c_str());
    for (const char* name : {"empty", "some", "folder", "link"}) {
        SCOPED_TRACE(name);
        std::string path = dir / name;
        EXPECT_EQ(OursStat(path), CoreutilsStat(path));
        FileInfo info;
        ASSERT_TRUE(File::GetInfo(path.c_str(), info));
        EXPECT_EQ(info.mValidMask, kFileInfoValidAll);
        std::ostringstream s;
        s << info.mSize << ' ' << info.mCreationTime << ' ' << info.mModificationTime << ' ' << info.mAccessTime
          << '\n';
        EXPECT_EQ(s.str(), CoreutilsStat(path));
        EXPECT_EQ(File::GetSize(U16(path).c_str()), info.mSize);
        EXPECT_EQ(File::GetTime(U32(path).c_str(), kFileTimeLastModification), info.mModificationTime);
    }
    EXPECT_EQ(File::GetTime((dir / "some").c_str(), kFileTimeLastModification), 1234567890);
    EXPECT_EQ(File::GetTime((dir / "some").c_str(), 3), 0);
    // A missing file gives the largest 64-bit value, because 0 is the proper size of an empty
    // file.
    EXPECT_EQ(File::GetSize((dir / "missing").c_str()), ~uint64_t(0));
    FileInfo info;
    // A junk mask is planted so that the check below passes only if the failing GetInfo clears it
    // itself.
    info.mValidMask = 77;
    EXPECT_FALSE(File::GetInfo((dir / "missing").c_str(), info));
    EXPECT_EQ(info.mValidMask, 0u);
}

TEST(FileOperations, SetTimeIsSeenByStat) {
    TempDir dir;
    std::string f = dir / "f";
    WriteFile(f, "x");
    // Without -a or -m, touch sets both times. Each SetTime below can then be seen to change the
    // time it names and leave the other alone.
    ASSERT_TRUE(RunShell("touch -d @1000000000 " + Quote(f)).ok());
    EXPECT_TRUE(File::SetTime(f.c_str(), kFileTimeLastModification, 1600000000));
    EXPECT_EQ(RunShell("stat -c '%Y %X' " + Quote(f)).out, "1600000000 1000000000\n");
    EXPECT_TRUE(File::SetTime(U16(f).c_str(), kFileTimeLastAccess, 1700000000));
    EXPECT_EQ(RunShell("stat -c '%Y %X' " + Quote(f)).out, "1600000000 1700000000\n");
    // The time types combine as bits in one call. stat is asked only for the two times that Linux
    // lets a program set; the status change time is kept by the kernel.
    EXPECT_TRUE(File::SetTime(U32(f).c_str(), kFileTimeLastAccess | kFileTimeLastModification | kFileTimeCreation, 5));
    EXPECT_EQ(RunShell("stat -c '%Y %X' " + Quote(f)).out, "5 5\n");
    EXPECT_FALSE(File::SetTime((dir / "missing").c_str(), kFileTimeLastModification, 5));
}

// A move from tmpfs crosses file systems: the file arrives whole, with its mode, under its name
// only, and the source is gone.
TEST(FileOperations, RenameAcrossFileSystemsMovesWholeFile) {
    TempDir shm("quarn-io", "/dev/shm");
    if (shm.path().empty()) GTEST_SKIP() << "no /dev/shm";
    TempDir dir;
    struct stat a, b;
    ASSERT_EQ(stat(shm.path().c_str(), &a), 0);
    ASSERT_EQ(stat(dir.path().c_str(), &b), 0);
    // On one file system a plain rename would do the whole job and the copying path would go
    // untested.
    if (a.st_dev == b.st_dev) GTEST_SKIP() << "/dev/shm is on the test folder's file system";

    std::string data;
    // The i / 251 term keeps the pattern from repeating every 256 bytes: byte 0 is 0, while byte
    // 256 is 1792 + 1, which is 1 modulo 256. A block that is lost, doubled or out of place
    // therefore changes the data.
    for (int i = 0; i < 300000; ++i) data += static_cast<char>(i * 7 + i / 251);
    std::string source = shm / "big.bin";
    WriteFile(source, data);
    chmod(source.c_str(), 0640);
    std::string target = dir / "big.bin";
    ASSERT_TRUE(File::Rename(source.c_str(), target.c_str()));
    EXPECT_FALSE(PathExists(source));
    EXPECT_EQ(ReadFile(target), data);
    EXPECT_EQ(ModeOf(target), 0640u);
    EXPECT_EQ(RunShell("ls -A " + Quote(dir.path())).out, "big.bin\n");  // no temporary left behind

    // Over an existing file the new one is put in place by a rename: the old file's other name
    // still sees the old data, never a half-written mixture.
    WriteFile(source, "new");
    std::string hardLink = dir / "old-name";
    // The second name keeps the old inode alive. Writing into the target in place would change
    // what this name shows, while a rename over the target leaves it alone.
    ASSERT_EQ(link(target.c_str(), hardLink.c_str()), 0);
    EXPECT_FALSE(File::Rename(source.c_str(), target.c_str(), false));
    EXPECT_TRUE(PathExists(source));
    EXPECT_TRUE(File::Rename(U16(source).c_str(), U16(target).c_str(), true));
    EXPECT_EQ(ReadFile(target), "new");
    EXPECT_EQ(ReadFile(hardLink), data);
}

TEST(FileOperations, CreateExistsRemove) {
    TempDir dir;
    std::string f = dir / "f";
    // The umask belongs to the whole process, so it is fixed only around the one call whose mode
    // is checked, then restored. With 022, a request for 0666 gives 0644.
    mode_t old = umask(022);
    EXPECT_TRUE(File::Create(f.c_str()));
    umask(old);
    EXPECT_EQ(ModeOf(f), 0644u);  // never executable
    WriteFile(f, "keep");
    // Without the overwrite flag an existing file still counts as success and keeps its content;
    // with the flag, as below, it is emptied.
    EXPECT_TRUE(File::Create(f.c_str(), false));
    EXPECT_EQ(ReadFile(f), "keep");
    EXPECT_TRUE(File::Create(U16(f).c_str(), true));
    EXPECT_EQ(ReadFile(f), "");
    EXPECT_FALSE(File::Create(""));
    // The cast picks the 8-bit overload; a bare nullptr would fit several of them equally well.
    EXPECT_FALSE(File::Create(static_cast<const char*>(nullptr)));

    // Exists follows links and wants something other than a folder at the end, so the good link
    // counts and the dangling one does not.
    symlink("f", (dir / "good").c_str());
    symlink("nothing", (dir / "dangling").c_str());
    EXPECT_TRUE(File::Exists(f.c_str()));
    EXPECT_TRUE(File::Exists((dir / "good").c_str()));
    EXPECT_FALSE(File::Exists((dir / "dangling").c_str()));
    EXPECT_FALSE(File::Exists(dir.path().c_str()));
    EXPECT_FALSE(File::Exists(""));
    EXPECT_TRUE(File::Exists(U32(f).c_str()));
    // The cast relies on wchar_t being 32 bits wide, as it is on Linux.
    EXPECT_TRUE(File::Exists(reinterpret_cast<const wchar_t*>(U32(f).c_str())));

    EXPECT_FALSE(File::Remove(dir.path().c_str()));
    // Remove acts on the link itself: a dangling link can be removed, and removing the good link
    // leaves f in place.
    EXPECT_TRUE(File::Remove((dir / "dangling").c_str()));
    EXPECT_TRUE(File::Remove(U16(dir / "good").c_str()));
    EXPECT_TRUE(PathExists(f));
    EXPECT_FALSE(File::Remove(u""));
}

// Paths that do not fit a form's buffer, or do not convert, are refused instead of being cut
// down to another, existing path.
TEST(FileOperations, PathsThatDoNotFitOrConvertAreRefused) {
    TempDir dir;
    // 1023 bytes plus the terminator just fill 1024. The longer path has one byte more, and
    // cutting it to 1023 bytes would name exactly this file, so a truncating Remove would delete
    // it.
    std::string keep = PathOfLength(dir, 1023);
    WriteFile(keep, "precious");
    std::string longer = keep + "x";
    EXPECT_TRUE(File::Exists(U16(keep).c_str()));
    EXPECT_FALSE(File::Exists(U16(longer).c_str()));
    EXPECT_FALSE(File::Remove(U16(longer).c_str()));
    EXPECT_FALSE(File::Rename(U16(longer).c_str(), U16(dir / "moved").c_str(), true));
    EXPECT_TRUE(PathExists(keep));

    std::string shortKeep = dir / "keep";
    WriteFile(shortKeep, "precious");
    // The bad unit comes last on purpose: a conversion that stopped there and kept what it had
    // would yield the path of the existing file.
    std::u16string badTail = U16(shortKeep);
    badTail.push_back(char16_t(0xD800));  // lone surrogate
    EXPECT_FALSE(File::Remove(badTail.c_str()));
    EXPECT_FALSE(File::SetAttributes(badTail.c_str(), kAttributeWritable, false));
    // A 32-bit path with a value that is no character is refused, not turned into U+FFFD.
    WriteFile(shortKeep + "\xEF\xBF\xBD", "precious too");
    std::u32string badWide = U32(shortKeep);
    badWide.push_back(char32_t(0xDC00));
    EXPECT_FALSE(File::Remove(badWide.c_str()));
    EXPECT_FALSE(File::Copy(badWide.c_str(), U32(dir / "copy").c_str(), true));
    EXPECT_FALSE(File::Remove(reinterpret_cast<const wchar_t*>(badWide.c_str())));
    std::u32string beyond = U32(shortKeep);
    // One past U+10FFFF, the last Unicode code point; the value before it was refused for another
    // reason, being a surrogate.
    beyond.push_back(char32_t(0x110000));
    EXPECT_FALSE(File::Remove(beyond.c_str()));
    EXPECT_EQ(ReadFile(shortKeep), "precious");
    EXPECT_EQ(ReadFile(shortKeep + "\xEF\xBF\xBD"), "precious too");
    // Shows that the refused SetAttributes did not clear the owner's write bit.
    EXPECT_EQ(ModeOf(shortKeep) & 0200, 0200u);
    EXPECT_FALSE(PathExists(dir / "copy"));
}

TEST(FileOperations, CopyRules) {
    TempDir dir;
    std::string a = dir / "a", b = dir / "b";
    WriteFile(a, "alpha");
    // A mode that no plain file creation would give, so finding it on the copy means that it was
    // carried over.
    chmod(a.c_str(), 0751);
    EXPECT_TRUE(File::Copy(a.c_str(), b.c_str()));
    EXPECT_EQ(ReadFile(b), "alpha");
    EXPECT_EQ(ModeOf(b), 0751u);  // mode bits kept
    WriteFile(a, "beta");
    EXPECT_FALSE(File::Copy(a.c_str(), b.c_str(), false));
    EXPECT_EQ(ReadFile(b), "alpha");
    EXPECT_TRUE(File::Copy(U16(a).c_str(), U16(b).c_str(), true));
    EXPECT_EQ(ReadFile(b), "beta");

    // Onto itself, directly or through a link, the copy is refused and the source stays whole.
    symlink("a", (dir / "to-a").c_str());
    EXPECT_FALSE(File::Copy(a.c_str(), a.c_str(), true));
    EXPECT_FALSE(File::Copy(a.c_str(), (dir / "to-a").c_str(), true));
    EXPECT_FALSE(File::Copy((dir / "to-a").c_str(), a.c_str(), true));
    EXPECT_EQ(ReadFile(a), "beta");

    WriteFile(dir / "empty", "");
    EXPECT_TRUE(File::Copy((dir / "empty").c_str(), (dir / "empty2").c_str()));
    EXPECT_EQ(ReadFile(dir / "empty2"), "");
    EXPECT_FALSE(File::Copy((dir / "missing").c_str(), (dir / "never").c_str()));
    EXPECT_FALSE(PathExists(dir / "never"));
    // A folder or a FIFO is no file to copy: refused, nothing created, nothing waited for.
    mkdir((dir / "folder").c_str(), 0755);
    // The same target name serves the missing source, the folder and the FIFO, so its absence at
    // the end covers the last two refusals together. Opening a FIFO for reading normally blocks
    // until a writer comes.
    EXPECT_FALSE(File::Copy((dir / "folder").c_str(), (dir / "never").c_str()));
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0644), 0);
    EXPECT_FALSE(File::Copy((dir / "fifo").c_str(), (dir / "never").c_str()));
    EXPECT_FALSE(PathExists(dir / "never"));
}

TEST(FileOperations, RenameRules) {
    TempDir dir;
    std::string a = dir / "a", b = dir / "b";
    WriteFile(a, "A");
    WriteFile(b, "B");
    EXPECT_FALSE(File::Rename(a.c_str(), b.c_str(), false));
    EXPECT_EQ(ReadFile(a), "A");
    EXPECT_EQ(ReadFile(b), "B");
    mkdir((dir / "d").c_str(), 0755);
    // The overwrite flag does not extend to folders: a file cannot replace one, and the source
    // stays where it was.
    EXPECT_FALSE(File::Rename(a.c_str(), (dir / "d").c_str(), true));
    EXPECT_TRUE(PathExists(a));
    EXPECT_TRUE(File::Rename(U32(a).c_str(), U32(b).c_str(), true));
    EXPECT_EQ(ReadFile(b), "A");
    EXPECT_FALSE(PathExists(a));
    EXPECT_FALSE(File::Rename(u"", U16(b).c_str(), true));
}

// A rename that fails for any reason but another file system is not turned into a copy: a
// source that may not be removed stays the only copy, and the call says so.
TEST(FileOperations, RenameFallsBackToCopyOnlyAcrossFileSystems) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run the subject unprivileged";
    TempDir dir;
    // Lets the unprivileged user pass through the temporary folder to reach the two inside it.
    chmod(dir.path().c_str(), 0755);
    std::string locked = dir / "locked", open = dir / "open";
    mkdir(locked.c_str(), 0755);
    mkdir(open.c_str(), 0755);
    WriteFile(locked + "/f", "data");
    // The single | makes every chown run and gives 0 only if all of them returned 0.
    ASSERT_EQ(chown(locked.c_str(), 65534, 65534) | chown((locked + "/f").c_str(), 65534, 65534) |
                      chown(open.c_str(), 65534, 65534),
              0);
    // Renaming needs write permission on the folder that holds the source, which 0555 takes away
    // even from its owner. The file stays readable, so a fallback to copying would succeed and be
    // noticed.
    chmod(locked.c_str(), 0555);
    int r = IoDirTest::RunUnprivileged([&] {
        // The subject can write where the file would go, and the rename must still fail.
        return File::Create((open + "/probe").c_str()) &&
               !File::Rename((locked + "/f").c_str(), (open + "/f").c_str(), false);
    });
    // A negative result means that the subject could not be run at all; 1 means that the lambda
    // returned true.
    if (r < 0) GTEST_SKIP() << "needs root to run the subject unprivileged";
    EXPECT_EQ(r, 1);
    EXPECT_FALSE(PathExists(open + "/f"));
    EXPECT_EQ(ReadFile(locked + "/f"), "data");
}

// The counterpart across file systems: here copying is the right path, and it is the removal of
// the source afterwards that fails. If both folders share one file system, the rename is denied
// instead and the expectations still hold.
TEST(FileOperations, RenameReportsSourceThatCouldNotBeRemoved) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run the subject unprivileged";
    TempDir shm("quarn-io", "/dev/shm");
    TempDir dir;
    if (shm.path().empty()) GTEST_SKIP() << "no /dev/shm";
    chmod(dir.path().c_str(), 0755);
    chmod(shm.path().c_str(), 0755);
    std::string locked = shm / "locked", target = dir / "target";
    mkdir(locked.c_str(), 0755);
    mkdir(target.c_str(), 0755);
    WriteFile(locked + "/f", "data");
    ASSERT_EQ(chown(locked.c_str(), 65534, 65534) | chown((locked + "/f").c_str(), 65534, 65534) |
                      chown(target.c_str(), 65534, 65534),
              0);
    chmod(locked.c_str(), 0555);
    int r = IoDirTest::RunUnprivileged([&] {
        // Copied, but the source could not go: not a success.
        return File::Create((target + "/probe").c_str()) &&
               !File::Rename((locked + "/f").c_str(), (target + "/f").c_str(), false);
    });
    if (r < 0) GTEST_SKIP() << "needs root to run the subject unprivileged";
    EXPECT_EQ(r, 1);
    EXPECT_EQ(ReadFile(locked + "/f"), "data");
}

TEST(FileOperations, AttributesNeverFollowLinks) {
    TempDir dir;
    std::string f = dir / "f";
    WriteFile(f, "");
    chmod(f.c_str(), 0640);
    // The attributes follow from mode 0640: read and write are set, execute is not.
    EXPECT_EQ(File::GetAttributes(f.c_str()), uint32_t(kAttributeReadable | kAttributeWritable));
    EXPECT_EQ(File::GetAttributes(dir.path().c_str()) & kAttributeDirectory, uint32_t(kAttributeDirectory));
    EXPECT_EQ(File::GetAttributes((dir / "missing").c_str()), 0u);
    EXPECT_TRUE(File::IsWritable(f.c_str()));
    EXPECT_TRUE(File::IsWritable(U16(f).c_str()));

    EXPECT_TRUE(File::SetAttributes(f.c_str(), kAttributeExecutable, true));
    EXPECT_EQ(ModeOf(f), 0740u);  // group and others untouched
    // Clearing both attributes takes 0300 away from 0740 and leaves 0440.
    EXPECT_TRUE(File::SetAttributes(U32(f).c_str(), kAttributeWritable | kAttributeExecutable, false));
    EXPECT_EQ(ModeOf(f), 0440u);
    // This holds for root too, although access(2) would let root write to a 0440 file, so the
    // answer must come from the mode bits.
    EXPECT_FALSE(File::IsWritable(f.c_str()));
    // The directory attribute stands for no permission bit; asking for it succeeds and changes
    // nothing.
    EXPECT_TRUE(File::SetAttributes(f.c_str(), kAttributeDirectory, true));
    EXPECT_EQ(ModeOf(f), 0440u);
    EXPECT_FALSE(File::SetAttributes("", kAttributeWritable, true));
    EXPECT_FALSE(File::SetAttributes((dir / "missing").c_str(), kAttributeWritable, true));

    // Through a link the target is left as it is: its mode and its times.
    TempDir outside;
    std::string target = outside / "target";
    WriteFile(target, "");
    chmod(target.c_str(), 0600);
    ASSERT_TRUE(RunShell("touch -d @1000000000 " + Quote(target)).ok());
    std::string link = dir / "link";
    symlink(target.c_str(), link.c_str());
    EXPECT_FALSE(File::SetAttributes(link.c_str(), kAttributeExecutable, true));
    EXPECT_EQ(ModeOf(target), 0600u);
    // Unlike the mode, a link's own times can be set, so this succeeds. stat without -L then shows
    // the new time on the link and the old one on the target.
    EXPECT_TRUE(File::SetTime(link.c_str(), kFileTimeLastModification, 1600000000));
    EXPECT_EQ(RunShell("stat -c %Y " + Quote(target)).out, "1000000000\n");
    EXPECT_EQ(RunShell("stat -c %Y " + Quote(link)).out, "1600000000\n");
}

TEST(FileOperations, ExistsByPattern) {
    TempDir dir;
    WriteFile(dir / "Report.TXT", "");
    // Letter case is ignored, and a name without wildcards is a valid pattern.
    EXPECT_TRUE(File::ExistsByPattern((dir / "report.txt").c_str()));
    EXPECT_TRUE(File::ExistsByPattern(U16(dir / "*.txt").c_str()));
    // A folder with nothing after the slash counts as found.
    EXPECT_TRUE(File::ExistsByPattern(U32(dir.path() + "/").c_str()));
    EXPECT_FALSE(File::ExistsByPattern((dir / "*.doc").c_str()));
    // Makes the file reachable by its bare name, so the false below is due to the absent folder
    // part and not to an absent file.
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    EXPECT_FALSE(File::ExistsByPattern("Report.TXT"));  // no folder part: nothing is searched
    // Steps out of the temporary folder before it goes away. The process then stays in /, so later
    // tests cannot count on the earlier working directory.
    ASSERT_EQ(chdir("/"), 0);
}

TEST(FileOperations, AliasesHandlersAndDrives) {
    TempDir dir;
    WriteFile(dir / "f", "");
    char out[1100];
    EXPECT_TRUE(File::ResolveAlias((dir / "f").c_str(), out, sizeof out));
    EXPECT_EQ(std::string(out), dir / "f");
    char16_t out16[8];
    // Even on failure the buffer receives the path, cut to fit: 8 units hold the 7 of "/no/suc"
    // and the terminator.
    EXPECT_FALSE(File::ResolveAlias(u"/no/such/file", out16, 8));
    EXPECT_EQ(std::u16string(out16), u"/no/suc");
    EXPECT_FALSE(File::CreateAlias("a", "b", "c", "d"));
    EXPECT_FALSE(File::CreateAlias(L"a", L"b", L"c", L"d"));

    // Saved before any push, to compare with what is left once every pushed handler has been
    // removed.
    FileHandlerEntry builtIn = GetHandler();
    EXPECT_EQ(builtIn.mContext, 0u);
    EXPECT_EQ(builtIn.mpHandler(42), 0);
    auto h = [](uint64_t c) -> intptr_t { return static_cast<intptr_t>(c) + 1; };
    // Eight entries fit on top of the built-in one, and the ninth is refused without disturbing
    // the top. They share one function, so only the context tells them apart.
    for (uint64_t i = 0; i < 8; ++i) EXPECT_TRUE(PushHandler(h, i));
    EXPECT_FALSE(PushHandler(h, 8));
    EXPECT_EQ(GetHandler().mContext, 7u);
    // An entry can be taken out of the middle; the second try finds nothing, and the newest entry
    // remains the current one.
    EXPECT_TRUE(RemoveHandler(h, 3));
    EXPECT_FALSE(RemoveHandler(h, 3));
    EXPECT_EQ(GetHandler().mContext, 7u);
    // Removes the remaining seven, oldest first. This also keeps the shared handler list from
    // carrying entries into other tests.
    for (uint64_t i : {0, 1, 2, 4, 5, 6, 7}) EXPECT_TRUE(RemoveHandler(h, i));
    EXPECT_EQ(GetHandler().mpHandler, builtIn.mpHandler);

    // Builds a DriveInfo from every character width. An empty name and a null pointer must both
    // end as an empty name.
    DriveInfo d8("/Volumes/Data", 3), d16(u"x", 1), d32(U"\U0001F600", 2), dw(L""),
            dn(static_cast<const char*>(nullptr));
    EXPECT_EQ(std::wstring(d8.mName.c_str()), L"/Volumes/Data");
    EXPECT_EQ(d8.mType, 3u);
    EXPECT_EQ(std::wstring(d32.mName.c_str()), L"\U0001F600");
    EXPECT_TRUE(dw.mName.empty());
    EXPECT_TRUE(dn.mName.empty());
}
