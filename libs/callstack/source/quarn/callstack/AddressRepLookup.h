#pragma once
// Addresses turned into text: the interface of every symbol source (one symbol
// file each), the lookup set that asks a process's sources in turn and adds
// what none gives (address text, source lines, the system's symbol table), the
// detection of a symbol file's kind and the factory of sources by kind.
#include <quarn/callstack/CallstackAllocator.h>

#include <cstddef>
#include <cstdint>

namespace Quarn::Callstack {

// What a lookup is asked for; the flag of a kind is 1 << kind.
enum AddressRepKind : int {
    kAddressRepFileLine = 0,    // source file path; value: line
    kAddressRepFunction = 1,    // function name; value: offset into it
    kAddressRepSourceText = 2,  // lines around the address's line (built by the set)
    kAddressRepAddress = 3,     // the address in hex (built by the set)
    kAddressRepCount = 4,
};

constexpr int AddressRepFlag(int kind) { return 1 << kind; }

// The kinds of symbol file, as the detection finds them.
enum SymbolFileKind : int {
    kSymbolFileKindUnknown = 0,
    kSymbolFileKindMapMSVC = 1,
    kSymbolFileKindMapGCC3 = 2,
    kSymbolFileKindMapSN = 3,
    kSymbolFileKindMapApple = 4,
    kSymbolFileKindPDB7 = 5,
    kSymbolFileKindPDB8 = 6,
    kSymbolFileKindDWARF = 7,
};

// Options of SetOption; each source honours its own subset.
enum AddressRepLookupOption : int {
    kOptionLoadFileIntoMemory = 1,
    kOptionCacheLookupTables = 2,
    kOptionLazyLoad = 3,
    kOptionReadBufferSize = 4,
    kOptionNoAutoBaseAddress = 5,
};

// The unknown base address of a symbol source.
inline constexpr uint64_t kBaseAddressUnknown = ~uint64_t(0);

class IAddressRepLookup;

class IAddressRepLookupBase {
public:
    virtual ~IAddressRepLookupBase() = default;

    // Fills reps[kind] and values[kind] of the kinds it can answer, leaves the
    // others untouched, and returns the flags of the kinds it filled.
    virtual int LookupAddressRep(int kindFlags, uint64_t address, FixedString reps[kAddressRepCount],
                                 int values[kAddressRepCount]) = 0;
    virtual int LookupAddressRep(int kindFlags, const void* address, FixedString reps[kAddressRepCount],
                                 int values[kAddressRepCount]);
    // One kind (0 to 3): its text, empty when not found; its value through pValue when found.
    virtual FixedString LookupAddressRep(int kind, uint64_t address, int* pValue);
    virtual FixedString LookupAddressRep(int kind, const void* address, int* pValue);
};

// One symbol source for one symbol file.
class IAddressRepLookup : public IAddressRepLookupBase {
public:
    using IAddressRepLookupBase::LookupAddressRep;

    // This object when kindId is the class's identifier, else null.
    virtual IAddressRepLookup* AsKind(int kindId) = 0;
    virtual void SetAllocator(Quarn::Allocator::ICoreAllocator* allocator) = 0;
    // Stores the path (when given) and opens or loads the file, or defers that with delayLoad.
    virtual bool Init(const wchar_t* symbolFilePath, bool delayLoad) = 0;
    virtual bool Shutdown() = 0;
    virtual void SetOption(int option, int value) = 0;
    // The load address of the module the file describes; ~0: unknown.
    virtual void SetBaseAddress(uint64_t baseAddress) = 0;
    virtual uint64_t GetBaseAddress() = 0;
    virtual const wchar_t* GetSymbolFilePath() = 0;
};

// The factory's entry for one kind: the size of the source's class and the
// constructor that builds one in memory of that size with the allocator. The
// symbol-file readers install theirs; a kind without one creates nothing.
using AddressRepLookupConstructor = IAddressRepLookup* (*)(void* memory, Quarn::Allocator::ICoreAllocator* allocator);
struct AddressRepLookupFactory {
    size_t mSize = 0;
    AddressRepLookupConstructor mConstruct = nullptr;
};
// Replaces the entry of a kind (1 to 7) and returns the previous one.
AddressRepLookupFactory SetAddressRepLookupFactory(int kind, AddressRepLookupFactory factory);

// The kind of a symbol file by its contents and name; target system and
// processor go to the outputs that are not null.
int DetectSymbolFileKind(const wchar_t* path, int* pTargetSystem, int* pProcessor);
// A new source of the kind (0: detected from the file) through the allocator
// (null: the library allocator); null for an unknown kind or no memory.
IAddressRepLookup* CreateAddressRepLookup(const wchar_t* path, Quarn::Allocator::ICoreAllocator* allocator, int kind);
// Destroys the source and frees its memory through the allocator (null: the library allocator).
void DestroyAddressRepLookup(IAddressRepLookup* source, Quarn::Allocator::ICoreAllocator* allocator);

// "0x%016llx" when an upper bit is set, else "0x%08llx"; without the prefix
// "%016llx" and "%08llx".
FixedString& GetAddressText(uint64_t address, FixedString& text, bool withPrefix);
// Writes the address text into reps[3] and returns its flag.
int LookupAddressText(int kindFlags, uint64_t address, FixedString reps[kAddressRepCount]);

// The sources of a process, asked in turn. No lock: one thread at a time.
// Lookups may allocate and open files.
class AddressRepLookupSet : public IAddressRepLookupBase {
public:
    explicit AddressRepLookupSet(Quarn::Allocator::ICoreAllocator* allocator = nullptr);
    ~AddressRepLookupSet() override;
    AddressRepLookupSet(const AddressRepLookupSet&) = delete;
    AddressRepLookupSet& operator=(const AddressRepLookupSet&) = delete;

    using IAddressRepLookupBase::LookupAddressRep;
    int LookupAddressRep(int kindFlags, uint64_t address, FixedString reps[kAddressRepCount],
                         int values[kAddressRepCount]) override;
    // Asks the sources only: no discovery, no address or source text.
    int LookupAddressRepFirst(int kindFlags, uint64_t address, FixedString reps[kAddressRepCount],
                              int values[kAddressRepCount]);

    void SetAllocator(Quarn::Allocator::ICoreAllocator* allocator);
    Quarn::Allocator::ICoreAllocator* GetAllocator() const { return mpAllocator; }

    // Adds a source for the file, or updates the base of the one present.
    bool AddSymbolFile(const wchar_t* path, uint64_t baseAddress, bool delayLoad,
                       Quarn::Allocator::ICoreAllocator* sourceAllocator, bool* pAlreadyPresent, bool* pBaseUnchanged);
    bool AddSymbolFile(const wchar_t* path, uint64_t baseAddress, bool delayLoad,
                       Quarn::Allocator::ICoreAllocator* sourceAllocator);
    // True when the file exists and was no source yet (whatever adding gave).
    bool AddSymbolFileIfPresent(const FixedString& path, uint64_t baseAddress);
    // The set owns the source from now on; it must come from the set's allocator.
    void AddSource(IAddressRepLookup* source);
    bool RemoveSymbolFile(const wchar_t* path);
    IAddressRepLookup* FindSource(const wchar_t* path);
    IAddressRepLookup* GetSource(size_t index);
    size_t GetSourceCount() const { return mSources.size(); }
    bool RemoveAllSources();

    void AddSourceCodeDirectory(const wchar_t* directory);
    void SetAutoAddSymbolFiles(bool enabled) { mbAutoAddSymbolFiles = enabled; }
    void SetSourceContextLines(int lines) { mSourceContextLines = lines; }

    // Sources for the symbol files beside the loaded modules; once per set.
    void AddSymbolFilesForLoadedModules();
    // Adds the ".debug" and ".map" files beside a module; true when it tried one.
    bool AddSymbolFilesBesideModule(const FixedString& modulePath, uint64_t baseAddress);

private:
    Quarn::Allocator::ICoreAllocator* Allocator();
    int AskSources(int kindFlags, uint64_t address, FixedString reps[kAddressRepCount], int values[kAddressRepCount]);
    void SystemFallback(uint64_t address, FixedString reps[kAddressRepCount], int values[kAddressRepCount]);
    int AddSourceText(const FixedString& path, int line, FixedString& text);
    bool IsSource(const wchar_t* path);
    void Destroy(IAddressRepLookup* source, bool shutdown);

    Quarn::Allocator::ICoreAllocator* mpAllocator;
    bool mbBacktraceFallback = true;
    bool mbAutoAddSymbolFiles = true;
    bool mbAutoAddDone = false;
    Vector<IAddressRepLookup*> mSources;
    Vector<FixedWString> mSourceDirectories;
    int32_t mSourceTextFailures = 0;
    int32_t mSourceContextLines = 8;
};

}  // namespace Quarn::Callstack
