/*
 * Declares a reader that turns an address into text from one map file and is used through
 * IAddressRepLookup. Its state falls into two groups: ordered maps keyed by address, with
 * source-file and segment tables beside them, and an index of address and file-position pairs with
 * two line readers. Path, options, base address and allocator belong to the object and are shared
 * by both groups.
 */
#pragma once
// File and line, and function names, from a link map in the Microsoft
// linker's layout. Full mode keeps symbols, segments and lines in memory; lazy
// mode (kOptionLazyLoad) keeps a sparse index of file positions over the
// public symbols and answers function names only. No lock: one thread at a time.
#include <quarn/callstack/AddressRepLookup.h>
#include <quarn/callstack/CallstackAllocator.h>
#include <quarn/callstack/SymbolFileReader.h>

#include <quarnstl/rbtree.h>
#include <quarnstl/string.h>

#include <cstddef>
#include <cstdint>

namespace Quarn::Callstack {

class MapFileMSVC : public IAddressRepLookup {
public:
    static constexpr int kKindId = 0x061B6705;

    explicit MapFileMSVC(Quarn::Allocator::ICoreAllocator* allocator = nullptr);
    ~MapFileMSVC() override;
    // The LineFile members cannot be copied either, so a copy could not be made member by member.
    MapFileMSVC(const MapFileMSVC&) = delete;
    MapFileMSVC& operator=(const MapFileMSVC&) = delete;

    using IAddressRepLookup::LookupAddressRep;
    // The array bounds are not enforced by the compiler: both parameters are plain pointers, and
    // the caller must supply kAddressRepCount elements in each.
    int LookupAddressRep(int kindFlags, uint64_t address, FixedString reps[kAddressRepCount],
                         int values[kAddressRepCount]) override;
    IAddressRepLookup* AsKind(int kindId) override { return kindId == kKindId ? this : nullptr; }
    void SetAllocator(Quarn::Allocator::ICoreAllocator* allocator) override;
    bool Init(const wchar_t* symbolFilePath, bool delayLoad) override;
    bool Shutdown() override;
    void SetOption(int option, int value) override;
    void SetBaseAddress(uint64_t baseAddress) override { mBaseAddress = baseAddress; }
    uint64_t GetBaseAddress() override { return mBaseAddress; }
    // Points into the object's own string, so it must not be kept beyond the object or a change of
    // the path.
    const wchar_t* GetSymbolFilePath() override { return mSymbolFilePath.c_str(); }

    uint64_t GetPreferredBaseAddress() const { return mPreferredBaseAddress; }

    static IAddressRepLookup* Construct(void* memory, Quarn::Allocator::ICoreAllocator* allocator);

private:
    using Name = quarnstl::basic_string<char, CallstackAllocator, 23>;

    struct MsvcSymbol {
        uint32_t mSegment = 0;
        uint32_t mOffset = 0;
        Name mName;
        uint64_t mAddress = 0;
    };
    // Holds an index in place of the path, so that many lines of one source file share a single
    // stored name.
    struct MsvcLine {
        uint32_t mFile;  // index into mSourceFiles
        uint32_t mLine;
    };
    struct CodeSegment {
        uint32_t mSegment;
        uint32_t mOffset;
        uint32_t mLength;
    };
    struct LazyIndexEntry {
        uint64_t mAddress;
        uint64_t mPosition;
    };

    CallstackAllocator Containers() const;
    void Load();
    void SettleBaseAddress();
    bool HasSymbols() const;
    bool ExtendIndex(uint64_t target);
    bool FindSymbolInFile(uint64_t m, MsvcSymbol& symbol);
    bool FindSymbol(uint64_t m, MsvcSymbol& symbol);
    bool IsReportable(const MsvcSymbol& symbol, uint64_t m) const;
    void Reset();

    Quarn::Allocator::ICoreAllocator* mpAllocator;
    bool mbLoaded = false;
    // Defaults to full mode, automatic base address and a 4096-byte read buffer.
    detail::MapReaderOptions mOptions;
    bool mbIndexComplete = false;
    FixedWString mSymbolFilePath;
    uint64_t mBaseAddress = 0;
    uint64_t mPreferredBaseAddress = 0;
    // Each reader has its own stream and buffer, so a seek in one leaves the other's position
    // alone.
    detail::LineFile mScanStream;
    detail::LineFile mSeekStream;
    uint64_t mFileSize = 0;
    int32_t mParseState = 0;
    uint32_t mLinesPerIndexEntry = 1;
    // One address holds at most one symbol, and iteration runs in ascending address order.
    quarnstl::map<uint64_t, MsvcSymbol, quarnstl::less<uint64_t>, CallstackAllocator> mSymbols;
    Vector<Name> mSourceFiles;
    quarnstl::map<uint64_t, MsvcLine, quarnstl::less<uint64_t>, CallstackAllocator> mLines;
    Vector<uint64_t> mSegmentBases;
    Vector<CodeSegment> mCodeSegments;
    Vector<LazyIndexEntry> mIndex;
};

}  // namespace Quarn::Callstack
