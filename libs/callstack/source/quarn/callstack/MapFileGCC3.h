#pragma once
// Function names from the link maps of the GNU linker (MapFileGCC3) and of
// Apple's ld64 (MapFileApple). Both read the whole map at load into one vector
// sorted by address and close the file; they answer kAddressRepFunction only.
// No lock: one thread at a time.
#include <quarn/callstack/AddressRepLookup.h>
#include <quarn/callstack/CallstackAllocator.h>
#include <quarn/callstack/SymbolFileReader.h>

#include <quarnstl/string.h>

#include <cstddef>
#include <cstdint>

namespace Quarn::Callstack {

// Linked into every image that reads its own map, never called: the distance
// between its address at run time and in the map is the image's load offset.
void QuarnCallstackBookmarkFunction();

// What both readers share; the derived class picks the symbol lines.
class MapFileSymbolList : public IAddressRepLookup {
public:
    explicit MapFileSymbolList(Quarn::Allocator::ICoreAllocator* allocator, const char* debugName);
    ~MapFileSymbolList() override;
    MapFileSymbolList(const MapFileSymbolList&) = delete;
    MapFileSymbolList& operator=(const MapFileSymbolList&) = delete;

    using IAddressRepLookup::LookupAddressRep;
    int LookupAddressRep(int kindFlags, uint64_t address, FixedString reps[kAddressRepCount],
                         int values[kAddressRepCount]) override;
    void SetAllocator(Quarn::Allocator::ICoreAllocator* allocator) override;
    bool Init(const wchar_t* symbolFilePath, bool delayLoad) override;
    bool Shutdown() override;
    void SetOption(int option, int value) override;
    void SetBaseAddress(uint64_t baseAddress) override { mBaseAddress = baseAddress; }
    uint64_t GetBaseAddress() override { return mBaseAddress; }
    const wchar_t* GetSymbolFilePath() override { return mSymbolFilePath.c_str(); }

    bool Load();

protected:
    static constexpr size_t kLineSize = 512;
    static constexpr size_t kMaxNameLength = 255;

    // Reads every line of the open file and hands the symbols to AddSymbol.
    virtual void ReadSymbolLines(detail::LineFile& file) = 0;
    // The number at the start of the line and the name from nameStart on.
    void AddSymbol(uint64_t address, const char* nameStart, const char* lineEnd);

private:
    using Name = quarnstl::basic_string<char, CallstackAllocator, 23>;
    struct MapSymbol {
        uint64_t mAddress;
        Name mName;
    };

    CallstackAllocator Containers() const;

    Quarn::Allocator::ICoreAllocator* mpAllocator;
    const char* mpDebugName;
    bool mbLoaded = false;
    detail::MapReaderOptions mOptions;  // lazy load is stored only
    FixedWString mSymbolFilePath;
    Vector<MapSymbol> mSymbols;
    uint64_t mBaseAddress = kBaseAddressUnknown;
};

class MapFileGCC3 : public MapFileSymbolList {
public:
    static constexpr int kKindId = 0x061B66FE;

    explicit MapFileGCC3(Quarn::Allocator::ICoreAllocator* allocator = nullptr);
    IAddressRepLookup* AsKind(int kindId) override { return kindId == kKindId ? this : nullptr; }

    static IAddressRepLookup* Construct(void* memory, Quarn::Allocator::ICoreAllocator* allocator);

protected:
    void ReadSymbolLines(detail::LineFile& file) override;
};

class MapFileApple : public MapFileSymbolList {
public:
    static constexpr int kKindId = 0x061B66EF;

    explicit MapFileApple(Quarn::Allocator::ICoreAllocator* allocator = nullptr);
    IAddressRepLookup* AsKind(int kindId) override { return kindId == kKindId ? this : nullptr; }

    static IAddressRepLookup* Construct(void* memory, Quarn::Allocator::ICoreAllocator* allocator);

protected:
    void ReadSymbolLines(detail::LineFile& file) override;
};

}  // namespace Quarn::Callstack
