#pragma once
// Function names from a fixed-column link map (columns Address, Size, Align,
// Out, In, File, Symbol at 0, 9, 24, 32, 40, 48). Full mode keeps the code
// section's symbols sorted in memory; lazy mode (kOptionLazyLoad) indexes the
// code section by its input sections and reads symbol lines at lookup time.
// Addresses are relative to the load address only when ".interp" is at 0.
// No lock: one thread at a time.
#include <quarn/callstack/AddressRepLookup.h>
#include <quarn/callstack/CallstackAllocator.h>
#include <quarn/callstack/SymbolFileReader.h>

#include <quarnstl/string.h>

#include <cstddef>
#include <cstdint>

namespace Quarn::Callstack {

class MapFileSN : public IAddressRepLookup {
public:
    static constexpr int kKindId = 0x068472B3;

    explicit MapFileSN(Quarn::Allocator::ICoreAllocator* allocator = nullptr);
    ~MapFileSN() override;
    MapFileSN(const MapFileSN&) = delete;
    MapFileSN& operator=(const MapFileSN&) = delete;

    using IAddressRepLookup::LookupAddressRep;
    int LookupAddressRep(int kindFlags, uint64_t address, FixedString reps[kAddressRepCount],
                         int values[kAddressRepCount]) override;
    IAddressRepLookup* AsKind(int kindId) override { return kindId == kKindId ? this : nullptr; }
    void SetAllocator(Quarn::Allocator::ICoreAllocator* allocator) override;
    bool Init(const wchar_t* symbolFilePath, bool delayLoad) override;
    bool Shutdown() override;
    void SetOption(int option, int value) override;
    void SetBaseAddress(uint64_t baseAddress) override { mBaseAddress = baseAddress; }
    uint64_t GetBaseAddress() override { return mBaseAddress; }
    const wchar_t* GetSymbolFilePath() override { return mSymbolFilePath.c_str(); }

    bool IsRelocatable() const { return mbRelocatable; }

    static IAddressRepLookup* Construct(void* memory, Quarn::Allocator::ICoreAllocator* allocator);

private:
    using Name = quarnstl::basic_string<char, CallstackAllocator, 23>;
    struct MapSymbol {
        uint64_t mAddress;
        Name mName;
    };
    struct LazyIndexEntry {
        uint64_t mAddress;
        uint64_t mPosition;
    };

    CallstackAllocator Containers() const;
    void Load();
    bool HasSymbols() const { return mOptions.mbLazyLoad ? !mIndex.empty() : !mSymbols.empty(); }
    bool ExtendIndex(uint64_t target);
    bool FindSymbolInFile(uint64_t m, MapSymbol& symbol);
    void Renew();

    Quarn::Allocator::ICoreAllocator* mpAllocator;
    bool mbLoaded = false;
    detail::MapReaderOptions mOptions;
    bool mbIndexComplete = false;
    bool mbRelocatable = false;
    FixedWString mSymbolFilePath;
    Vector<MapSymbol> mSymbols;
    Vector<LazyIndexEntry> mIndex;
    uint64_t mBaseAddress = kBaseAddressUnknown;
    detail::LineFile mScanStream;
    detail::LineFile mSeekStream;
    uint64_t mFileSize = 0;
};

}  // namespace Quarn::Callstack
