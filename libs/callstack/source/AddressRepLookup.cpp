/*
 * Turns addresses into function names, file and line, source text and hexadecimal text by asking
 * an ordered list of symbol sources. A symbol file's kind is detected from its first bytes and its
 * extension, the factory table supplies the matching reader, and the set then owns the reader. A
 * lookup on an empty set may first add the files of the loaded modules. Sources are then asked in
 * list order, the system's own symbol lookup stands in if none answers, and source text is read
 * last because it needs the file and line found before.
 */
#include <quarn/callstack/AddressRepLookup.h>

#include <quarn/callstack/Callstack.h>
#include <quarn/callstack/DWARF3File.h>
#include <quarn/callstack/ModuleInfo.h>
#include <quarn/callstack/SymbolName.h>
#include <quarn/io/FileOperations.h>
#include <quarn/io/FileStream.h>
#include <quarn/io/PathString.h>
#include <quarn/io/StreamUtil.h>
#include <quarn/stdc/Printf.h>
#include <quarn/stdc/Process.h>
#include <quarn/stdc/String.h>
#include <quarn/stdc/StringConvert.h>
#include <quarn/stdc/TextScan.h>

#include <execinfo.h>

#include <cstdlib>
#include <cstring>
#include <new>

namespace Quarn::Callstack {

namespace {

// Counts the terminator, so the longest path that fits has 1023 characters.
constexpr size_t kMaxPath = 1024;
constexpr int kMaxSourceTextFailures = 64;

// An entry whose factory has no constructor marks a kind that can't be created;
// CreateAddressRepLookup returns null for it.
struct FactoryEntry {
    const char* mDebugName;
    AddressRepLookupFactory mFactory;
};

// By kind; the symbol-file readers put their constructors in.
FactoryEntry gFactories[8] = {
        {nullptr, {}},
        {"QuarnCallstack/QuarnCallstack/MapFileMSVC", {}},
        {"QuarnCallstack/QuarnCallstack/MapFileGCC3", {}},
        {"QuarnCallstack/QuarnCallstack/MapFileSN", {}},
        {"QuarnCallstack/QuarnCallstack/MapFileApple", {}},
        {"QuarnCallstack/QuarnCallstack/PDBFile", {}},
        {"QuarnCallstack/QuarnCallstack/PDBFile", {}},
        {"QuarnCallstack/QuarnCallstack/DWARF3File", {sizeof(DWARF3File), &DWARF3File::Construct}},
};

// Case is ignored, and a null path matches nothing, so a source without a file path can't be found
// or removed by path.
bool SamePath(const wchar_t* a, const wchar_t* b) {
    return a != nullptr && b != nullptr && Quarn::StdC::Stricmp(a, b) == 0;
}

// UTF-8 to a wide path of at most kMaxPath - 1 code points; false when it does not fit.
bool ToWide(const char* text, wchar_t (&wide)[kMaxPath]) {
    const int needed = Quarn::StdC::Strlcpy(wide, text, kMaxPath);
    return needed >= 0 && static_cast<size_t>(needed) < kMaxPath;
}

bool Exists(const wchar_t* path) { return path[0] != 0 && Quarn::IO::File::Exists(path); }

// Compares the whole extension, not a suffix, and folds just the first argument: expected must be
// given in lower case. ".MAP" matches ".map", but ".map2" does not, because both strings must end
// together.
bool EndsWithNoCase(const wchar_t* extension, const char* expected) {
    size_t i = 0;
    for (; extension[i] != 0 && expected[i] != 0; ++i) {
        wchar_t c = extension[i];
        if (c >= L'A' && c <= L'Z') c += 32;
        if (c != static_cast<wchar_t>(expected[i])) return false;
    }
    return extension[i] == 0 && expected[i] == 0;
}

// Replaces the extension of the path (from the file name's last '.') or appends one.
bool WithExtension(const wchar_t* path, const wchar_t* extension, wchar_t (&out)[kMaxPath]) {
    // GetExtension points into path, so the difference is the length to keep. For "lib/a.so" and
    // ".map" the stem is 5 characters and the result is "lib/a.map"; the copy of length + 1 brings
    // the terminator along.
    const wchar_t* end = Quarn::IO::Path::GetExtension(path);
    const size_t stem = static_cast<size_t>(end - path);
    const size_t length = Quarn::StdC::Strlen(extension);
    if (stem + length >= kMaxPath) return false;
    std::memcpy(out, path, stem * sizeof(wchar_t));
    std::memcpy(out + stem, extension, (length + 1) * sizeof(wchar_t));
    return true;
}

bool Appended(const wchar_t* path, const wchar_t* suffix, wchar_t (&out)[kMaxPath]) {
    const size_t a = Quarn::StdC::Strlen(path);
    const size_t b = Quarn::StdC::Strlen(suffix);
    // Equality is refused as well, since the terminator needs a place: 1020 characters plus ".map"
    // make 1024 and do not fit.
    if (a + b >= kMaxPath) return false;
    std::memcpy(out, path, a * sizeof(wchar_t));
    std::memcpy(out + a, suffix, (b + 1) * sizeof(wchar_t));
    return true;
}

// True when a component of the path (split at '/' and '\\') is "..".
bool ClimbsUp(const wchar_t* path) {
    for (const wchar_t* p = path; *p != 0;) {
        const wchar_t* end = p;
        while (*end != 0 && *end != L'/' && *end != L'\\') ++end;
        // The component must be exactly two dots: "a/../b" climbs, "a/..b" does not.
        if (end - p == 2 && p[0] == L'.' && p[1] == L'.') return true;
        // Steps over a separator but stays on the terminator, which ends the outer loop.
        p = *end != 0 ? end + 1 : end;
    }
    return false;
}

}  // namespace

// ---------------------------------------------------------------------------
// The shared convenience forms

int IAddressRepLookupBase::LookupAddressRep(int kindFlags, const void* address, FixedString reps[kAddressRepCount],
                                            int values[kAddressRepCount]) {
    return LookupAddressRep(kindFlags, reinterpret_cast<uint64_t>(address), reps, values);
}

// Returns the text even if the lookup reported no flag, as happens with a function name from the
// system's fallback. In that case *pValue is left untouched, so test the string and not the
// number.
FixedString IAddressRepLookupBase::LookupAddressRep(int kind, uint64_t address, int* pValue) {
    FixedString reps[kAddressRepCount];
    int values[kAddressRepCount] = {};
    if (kind < 0 || kind >= kAddressRepCount) return FixedString();
    const int found = LookupAddressRep(AddressRepFlag(kind), address, reps, values);
    if (found != 0 && pValue != nullptr) *pValue = values[kind];
    return reps[kind];
}

FixedString IAddressRepLookupBase::LookupAddressRep(int kind, const void* address, int* pValue) {
    return LookupAddressRep(kind, reinterpret_cast<uint64_t>(address), pValue);
}

// ---------------------------------------------------------------------------
// Detection and the factory

AddressRepLookupFactory SetAddressRepLookupFactory(int kind, AddressRepLookupFactory factory) {
    // Slot 0 stands for an unknown kind and must stay empty. A refused kind gives the same empty
    // factory as a slot that had none.
    if (kind < 1 || kind > 7) return {};
    const AddressRepLookupFactory previous = gFactories[kind].mFactory;
    gFactories[kind].mFactory = factory;
    return previous;
}

// Kinds 1 to 6: the map readers and the program-database reader.
bool InstallSymbolFileFactories();
namespace {
// Exists for the side effect of its initialiser, which runs during static initialisation. It
// stands after gFactories because variables of one file are initialised in order of definition.
[[maybe_unused]] const bool gSymbolFileFactories = InstallSymbolFileFactories();
}  // namespace

// Each way out goes through finish, so the two optional results are written even on failure, with
// 0 for what is not known.
int DetectSymbolFileKind(const wchar_t* path, int* pTargetSystem, int* pProcessor) {
    int kind = 0;
    int target = 0;
    int processor = 0;
    const auto finish = [&] {
        if (pTargetSystem != nullptr) *pTargetSystem = target;
        if (pProcessor != nullptr) *pProcessor = processor;
        return kind;
    };
    if (path == nullptr) return finish();
    Quarn::IO::FileStream file(path);
    if (!file.Open(Quarn::IO::FileStream::kAccessFlagRead)) return finish();
    // Zeroed and read one byte short, so the buffer ends in a terminator and the strstr calls
    // below stop inside it.
    unsigned char buffer[4096] = {};
    auto read = file.Read(buffer, 4095);
    if (read != static_cast<Quarn::IO::size_type>(-1) && read >= 4 && std::memcmp(buffer, "SCE\0", 4) == 0) {
        // A wrapped image: the offset of the real one is at byte 16.
        uint64_t offset = 0;
        if (file.SetPosition(16) && Quarn::IO::ReadUint64(&file, offset, Quarn::IO::kByteOrderBig) &&
            file.SetPosition(static_cast<int64_t>(offset))) {
            // Clears what the wrapper left behind; if the real image is shorter than the first
            // read, old bytes would otherwise be searched as if they belonged to it.
            std::memset(buffer, 0, sizeof buffer);
            read = file.Read(buffer, 4095);
        } else {
            // Gives a failed seek or offset read the same mark as a failed file read, so the check
            // below covers both.
            read = static_cast<Quarn::IO::size_type>(-1);
        }
    }
    if (read == static_cast<Quarn::IO::size_type>(-1)) return finish();
    const char* text = reinterpret_cast<const char*>(buffer);
    // No length check is needed: after a very short read the rest of the buffer is zero and the
    // comparison fails.
    if (std::memcmp(buffer,
                    "\x7F"
                    "ELF",
                    4) == 0) {
        kind = kSymbolFileKindDWARF;
        // The machine number of an ELF header is at byte 18 and is read as little-endian first. If
        // byte 5 says big-endian (2), the halves are swapped: bytes 00 15 read as 0x1500 become
        // 0x0015, which is 21 and gives processor 2.
        uint16_t machine = static_cast<uint16_t>(buffer[18] | (buffer[19] << 8));
        if (buffer[5] == 2) machine = static_cast<uint16_t>((machine >> 8) | (machine << 8));
        switch (machine) {
        case 3:
        case 6: processor = 3; break;
        case 20: processor = 1; break;
        case 21: processor = 2; break;
        case 40: processor = 5; break;
        case 62: processor = 4; break;
        case 183: processor = 6; break;
        default: processor = 0; break;
        }
        // Byte 7 names the system interface; 0 (System V) and 3 (Linux) share one target, and
        // other values leave it at 0.
        target = buffer[7] == 0 || buffer[7] == 3 ? 5 : 0;
    } else {
        const wchar_t* extension = Quarn::IO::Path::GetExtension(path);
        // Without an ELF mark the extension decides how to go on: .map and .txt are searched for
        // marker texts, .pdb is checked for its signature, and other extensions keep kind 0.
        if (!EndsWithNoCase(extension, ".map") && !EndsWithNoCase(extension, ".txt")) {
            if (EndsWithNoCase(extension, ".pdb")) {
                // Set before the signature is checked, so a .pdb with another signature reports
                // target and processor together with kind 0.
                target = 2;
                processor = 4;
                if (std::strncmp(text, "Microsoft C/C++ MSF 7.00", 24) == 0) kind = kSymbolFileKindPDB7;
                else if (std::strncmp(text, "Microsoft C/C++ MSF 8.00", 24) == 0) kind = kSymbolFileKindPDB8;
            }
        } else if (std::strstr(text, "Timestamp is") != nullptr) {
            kind = kSymbolFileKindMapMSVC;
            // Two signs of a 64-bit map: the wide column title, or a load address with at least
            // five leading zeros. 0000000140000000 has seven, while an eight-digit 00400000 has
            // two.
            const bool wide = std::strstr(text, "Rva+Base               Lib:Object") != nullptr ||
                              std::strstr(text, "load address is 00000") != nullptr;
            target = wide ? 2 : 1;
            processor = wide ? 4 : 3;
        } else if (std::strstr(text, "Address  Size     Align Out     In      File    Symbol") != nullptr) {
            kind = kSymbolFileKindMapSN;
        } else if (std::strstr(text, "# Path:") != nullptr && std::strstr(text, "# Arch:") != nullptr) {
            kind = kSymbolFileKindMapApple;
            if (std::strstr(text, "# Arch: x86_64") != nullptr) {
                target = 6;
                processor = 4;
            } else if (std::strstr(text, "# Arch: i386") != nullptr) {
                target = 6;
                processor = 3;
            } else if (std::strstr(text, "# Arch: ppc") != nullptr) {
                target = 6;
                processor = 1;
            } else {
                target = 7;
                processor = 5;
            }
        } else if (Quarn::StdC::StrstrNoCase(text, "android") != nullptr) {
            kind = kSymbolFileKindMapGCC3;
            target = 8;
            processor = 5;
        } else {
            // The catch-all for .map and .txt, so it must stay behind the marker tests. Text
            // without a known marker also gets this kind, with target and processor left at 0
            // unless "/usr/lib" occurs.
            kind = kSymbolFileKindMapGCC3;
            if (std::strstr(text, "/usr/lib") != nullptr) {
                target = std::strstr(text, "linux") != nullptr ? 5 : std::strstr(text, "apple") != nullptr ? 6 : 0;
                processor = std::strstr(text, "/lib64") != nullptr || std::strstr(text, "/lib/64") != nullptr ? 4 : 3;
            }
        }
    }
    return finish();
}

// Kind 0 asks for detection. Null comes back for an unknown kind, a kind without a constructor or
// a failed allocation. The caller owns the result, which has not been through Init yet, and must
// release it with the same allocator.
IAddressRepLookup* CreateAddressRepLookup(const wchar_t* path, Quarn::Allocator::ICoreAllocator* allocator, int kind) {
    if (allocator == nullptr) allocator = GetAllocator();
    if (kind == 0) kind = DetectSymbolFileKind(path, nullptr, nullptr);
    if (kind < 1 || kind > 7 || allocator == nullptr) return nullptr;
    const FactoryEntry& entry = gFactories[kind];
    if (entry.mFactory.mConstruct == nullptr) return nullptr;
    // The concrete class is not known here, so the factory supplies both the size to allocate and
    // the function that constructs the object in that memory.
    void* memory = allocator->Alloc(entry.mFactory.mSize, entry.mDebugName, 0);
    if (memory == nullptr) return nullptr;
    return entry.mFactory.mConstruct(memory, allocator);
}

void DestroyAddressRepLookup(IAddressRepLookup* source, Quarn::Allocator::ICoreAllocator* allocator) {
    if (source == nullptr) return;
    if (allocator == nullptr) allocator = GetAllocator();
    // The object was built in memory from Alloc, so it is destroyed by hand and the memory goes
    // back through Free; delete would not match. Shutdown is not called here.
    source->~IAddressRepLookup();
    allocator->Free(source, 0);
}

FixedString& GetAddressText(uint64_t address, FixedString& text, bool withPrefix) {
    char buffer[32];
    // The width follows the upper half: 0x1234 becomes "0x00001234", and 0x100000000 becomes
    // "0x0000000100000000".
    const bool high = (address >> 32) != 0;
    const char* format = withPrefix ? (high ? "0x%016llx" : "0x%08llx") : (high ? "%016llx" : "%08llx");
    Quarn::StdC::Snprintf(buffer, sizeof buffer, format, static_cast<unsigned long long>(address));
    text.assign(buffer);
    return text;
}

int LookupAddressText(int, uint64_t address, FixedString reps[kAddressRepCount]) {
    GetAddressText(address, reps[kAddressRepAddress], true);
    return AddressRepFlag(kAddressRepAddress);
}

// ---------------------------------------------------------------------------
// The set

AddressRepLookupSet::AddressRepLookupSet(Quarn::Allocator::ICoreAllocator* allocator)
    : mpAllocator(allocator != nullptr ? allocator : Quarn::Callstack::GetAllocator()),
      mSources(CallstackAllocator(mpAllocator, "QuarnCallstack/QuarnCallstack/AddressRepLookupSet")),
      mSourceDirectories(CallstackAllocator(mpAllocator, "QuarnCallstack/QuarnCallstack/AddressRepLookupSet")) {}

// The set owns its sources, whether it created them or got them through AddSource.
AddressRepLookupSet::~AddressRepLookupSet() {
    for (IAddressRepLookup* source : mSources) Destroy(source, true);
}

Quarn::Allocator::ICoreAllocator* AddressRepLookupSet::Allocator() {
    if (mpAllocator == nullptr) mpAllocator = Quarn::Callstack::GetAllocator();
    return mpAllocator;
}

// The memory goes back to the set's allocator, so a source must have been allocated from it. Pass
// shutdown as false for a source whose Init failed.
void AddressRepLookupSet::Destroy(IAddressRepLookup* source, bool shutdown) {
    if (shutdown) source->Shutdown();
    source->~IAddressRepLookup();
    Allocator()->Free(source, 0);
}

void AddressRepLookupSet::SetAllocator(Quarn::Allocator::ICoreAllocator* allocator) {
    if (allocator == nullptr) allocator = Quarn::Callstack::GetAllocator();
    mpAllocator = allocator;
    // The lists move to the new allocator; what they hold is copied over.
    const CallstackAllocator lists(allocator, "QuarnCallstack/QuarnCallstack/AddressRepLookupSet");
    // The pointers alone are copied; the sources stay where they are and keep their state.
    Vector<IAddressRepLookup*> sources(lists);
    for (IAddressRepLookup* source : mSources) sources.push_back(source);
    Vector<FixedWString> directories(lists);
    for (const FixedWString& directory : mSourceDirectories) {
        FixedWString& copy = directories.emplace_back(lists);
        copy.assign(directory.begin(), directory.end());
    }
    // Each old list is destroyed and a new one is move-constructed in its storage, so no
    // assignment between lists with different allocators takes place. Both copies must be finished
    // before this point, because they are read from the old lists.
    mSources.~Vector<IAddressRepLookup*>();
    new (&mSources) Vector<IAddressRepLookup*>(std::move(sources));
    mSourceDirectories.~Vector<FixedWString>();
    new (&mSourceDirectories) Vector<FixedWString>(std::move(directories));
}

bool AddressRepLookupSet::IsSource(const wchar_t* path) { return FindSource(path) != nullptr; }

IAddressRepLookup* AddressRepLookupSet::FindSource(const wchar_t* path) {
    for (IAddressRepLookup* source : mSources)
        if (SamePath(source->GetSymbolFilePath(), path)) return source;
    return nullptr;
}

// Null marks the end for a caller that counts upwards, since null sources are not added to the
// list.
IAddressRepLookup* AddressRepLookupSet::GetSource(size_t index) {
    return index < mSources.size() ? mSources[index] : nullptr;
}

bool AddressRepLookupSet::AddSymbolFile(const wchar_t* path, uint64_t baseAddress, bool delayLoad,
                                        Quarn::Allocator::ICoreAllocator* sourceAllocator, bool* pAlreadyPresent,
                                        bool* pBaseUnchanged) {
    if (IAddressRepLookup* present = FindSource(path)) {
        // An unknown base never counts as unchanged: giving kBaseAddressUnknown twice still sets
        // it again and reports false.
        const bool unchanged = present->GetBaseAddress() == baseAddress && baseAddress != kBaseAddressUnknown;
        if (!unchanged) present->SetBaseAddress(baseAddress);
        // A file already in the list is a success. Just its base is updated; delayLoad and
        // sourceAllocator have no effect on it.
        if (pAlreadyPresent != nullptr) *pAlreadyPresent = true;
        if (pBaseUnchanged != nullptr) *pBaseUnchanged = unchanged;
        return true;
    }
    if (pAlreadyPresent != nullptr) *pAlreadyPresent = false;
    if (pBaseUnchanged != nullptr) *pBaseUnchanged = false;
    Quarn::Allocator::ICoreAllocator* allocator = Allocator();
    // The object itself comes from the set's allocator because Destroy frees it there. The
    // caller's sourceAllocator is handed to the source below.
    IAddressRepLookup* source = CreateAddressRepLookup(path, allocator, 0);
    if (source == nullptr) return false;
    // Base and allocator are set before Init, so that Init already runs with them.
    source->SetBaseAddress(baseAddress);
    source->SetAllocator(sourceAllocator != nullptr ? sourceAllocator : allocator);
    if (!source->Init(path, delayLoad)) {
        Destroy(source, false);
        return false;
    }
    // Listed after Init has succeeded, so AskSources does not meet a source that failed to start.
    mSources.push_back(source);
    return true;
}

bool AddressRepLookupSet::AddSymbolFile(const wchar_t* path, uint64_t baseAddress, bool delayLoad,
                                        Quarn::Allocator::ICoreAllocator* sourceAllocator) {
    return AddSymbolFile(path, baseAddress, delayLoad, sourceAllocator, nullptr, nullptr);
}

// True means that the file exists and was not yet listed. It does not mean that the file could be
// read as symbols, as the result of AddSymbolFile is not passed on.
bool AddressRepLookupSet::AddSymbolFileIfPresent(const FixedString& path, uint64_t baseAddress) {
    wchar_t wide[kMaxPath];
    if (!ToWide(path.c_str(), wide) || !Exists(wide) || IsSource(wide)) return false;
    AddSymbolFile(wide, baseAddress, true, Allocator());
    return true;
}

// Takes ownership. The source must come from the set's allocator and be initialised already, since
// Init is not called here.
void AddressRepLookupSet::AddSource(IAddressRepLookup* source) {
    if (source != nullptr) mSources.push_back(source);
}

bool AddressRepLookupSet::RemoveSymbolFile(const wchar_t* path) {
    for (size_t i = 0; i < mSources.size(); ++i) {
        if (!SamePath(mSources[i]->GetSymbolFilePath(), path)) continue;
        IAddressRepLookup* source = mSources[i];
        // Later sources move down one place instead of the last one filling the gap, because list
        // order is the order in which sources are asked. With four sources and i = 1, those at 2
        // and 3 move to 1 and 2.
        for (size_t j = i + 1; j < mSources.size(); ++j) mSources[j - 1] = mSources[j];
        mSources.pop_back();
        Destroy(source, false);
        return true;
    }
    return false;
}

bool AddressRepLookupSet::RemoveAllSources() {
    for (IAddressRepLookup* source : mSources) Destroy(source, true);
    mSources.clear();
    // Allows source text to be tried again after the failure limit was reached. mbAutoAddDone is
    // left alone, so a set that has done its automatic search does not repeat it.
    mSourceTextFailures = 0;
    return true;
}

// Directories are searched in the order they were added.
void AddressRepLookupSet::AddSourceCodeDirectory(const wchar_t* directory) {
    if (directory == nullptr) return;
    FixedWString& copy = mSourceDirectories.emplace_back(
            CallstackAllocator(Allocator(), "QuarnCallstack/QuarnCallstack/AddressRepLookupSet"));
    copy.assign(directory);
}

// For "/lib/libx.so" the candidates are "/lib/libx.debug", "/lib/libx.map", "/lib/libx.so.debug"
// and "/lib/libx.so.map". The result says whether a new candidate existed, not whether its symbols
// could be used.
bool AddressRepLookupSet::AddSymbolFilesBesideModule(const FixedString& modulePath, uint64_t baseAddress) {
    wchar_t module[kMaxPath];
    if (!ToWide(modulePath.c_str(), module)) return false;
    bool tried = false;
    const auto probe = [&](const wchar_t* candidate) {
        // The IsSource check also keeps the base of a file that is already listed from being
        // changed by AddSymbolFile.
        if (!Exists(candidate) || IsSource(candidate)) return;
        tried = true;
        AddSymbolFile(candidate, baseAddress, true, Allocator());
    };
    wchar_t candidate[kMaxPath];
    const wchar_t* file = Quarn::IO::Path::GetFileName(module);
    // Looks at the file name alone, so a dot in a directory does not count. Without a dot,
    // replacing the extension would give the same names as the appending below.
    if (Quarn::StdC::Strchr(file, L'.') != nullptr) {
        if (WithExtension(module, L".debug", candidate)) probe(candidate);
        if (WithExtension(module, L".map", candidate)) probe(candidate);
    }
    if (Appended(module, L".debug", candidate)) probe(candidate);
    if (Appended(module, L".map", candidate)) probe(candidate);
    return tried;
}

void AddressRepLookupSet::AddSymbolFilesForLoadedModules() {
    if (mbAutoAddDone) return;
    // Set before the work starts, so the search runs once for the set even if it finds nothing.
    mbAutoAddDone = true;
    Quarn::Allocator::ICoreAllocator* allocator = Allocator();
    char directory[kMaxPath];
    Quarn::StdC::GetCurrentProcessDirectory(directory, static_cast<int32_t>(sizeof directory));
    const size_t images = GetModuleInfo(nullptr, 0);
    // With more than 256 images the modules are skipped, and just the executable and the files
    // next to it are tried.
    if (allocator != nullptr && images >= 1 && images <= 256) {
        Vector<ModuleInfo> modules(CallstackAllocator(allocator, "QuarnCallstack/QuarnCallstack/ModuleInfo"));
        modules.reserve(images);
        for (size_t i = 0; i < images; ++i) modules.emplace_back();
        const size_t count = GetModuleInfo(modules.data(), modules.size());
        for (size_t i = 0; i < count; ++i) {
            const ModuleInfo& module = modules[i];
            // A second place to look: the module's name in the process directory, for a module
            // whose recorded path leads to no file.
            FixedString besideExecutable(directory);
            besideExecutable.append(module.mName.c_str());
            wchar_t wide[kMaxPath];
            bool tried = false;
            if (ToWide(module.mPath.c_str(), wide) && Exists(wide) && !IsSource(wide)) {
                tried = true;
                AddSymbolFile(wide, module.mBaseAddress, true, allocator);
            }
            // Reached with tried false if the recorded path does not fit, does not exist or is
            // already a source; wide is then overwritten with the second path.
            if (!tried && ToWide(besideExecutable.c_str(), wide) && Exists(wide) && !IsSource(wide))
                AddSymbolFile(wide, module.mBaseAddress, true, allocator);
            if (!AddSymbolFilesBesideModule(module.mPath, module.mBaseAddress))
                AddSymbolFilesBesideModule(besideExecutable, module.mBaseAddress);
        }
    }
    wchar_t executable[kMaxPath];
    Quarn::StdC::GetCurrentProcessPath(executable, static_cast<int32_t>(kMaxPath));
    // The modules above may already have added the executable, in which case it keeps its base.
    if (Exists(executable) && !IsSource(executable))
        AddSymbolFile(executable, GetModuleHandle(executable), true, allocator);
    wchar_t other[kMaxPath];
    for (const wchar_t* extension : {L".map", L".pdb"}) {
        // Both extensions have four characters, so if one does not fit, the other does not either.
        if (!WithExtension(executable, extension, other)) return;
        if (Exists(other) && !IsSource(other)) AddSymbolFile(other, kBaseAddressUnknown, true, allocator);
    }
}

// The sources share the same strings and numbers, so a later source can add to what an earlier one
// found. The search ends at the first file and line; a query that gets none goes through the whole
// list.
int AddressRepLookupSet::AskSources(int kindFlags, uint64_t address, FixedString reps[kAddressRepCount],
                                    int values[kAddressRepCount]) {
    int result = 0;
    for (IAddressRepLookup* source : mSources) {
        result |= source->LookupAddressRep(kindFlags, address, reps, values);
        if (result & AddressRepFlag(kAddressRepFileLine)) break;
    }
    return result;
}

// Fills in a function name and offset but reports no flag, so callers see a result of 0 together
// with a non-empty string.
void AddressRepLookupSet::SystemFallback(uint64_t address, FixedString reps[kAddressRepCount],
                                         int values[kAddressRepCount]) {
    void* addresses[1] = {reinterpret_cast<void*>(address)};
    char** lines = backtrace_symbols(addresses, 1);
    if (lines == nullptr) return;
    ParseBacktraceSymbol(lines[0], &values[kAddressRepFunction], reps[kAddressRepFunction]);
    // backtrace_symbols returns the array and its strings as one block, so a single free releases
    // both, and the line must be parsed before it.
    std::free(lines);
}

int AddressRepLookupSet::LookupAddressRep(int kindFlags, uint64_t address, FixedString reps[kAddressRepCount],
                                          int values[kAddressRepCount]) {
    // Done on the first lookup instead of at construction, and skipped if sources were added by
    // hand.
    if (mSources.empty() && mbAutoAddSymbolFiles && !mbAutoAddDone) AddSymbolFilesForLoadedModules();
    const int sourceText = AddressRepFlag(kAddressRepSourceText);
    const int addressText = AddressRepFlag(kAddressRepAddress);
    // Address text and source text are made here, so the sources are not asked for them. Source
    // text needs a file and line: a request for it alone still asks for that kind, and the caller
    // gets it back as well.
    int asked = kindFlags & ~(sourceText | addressText);
    if (kindFlags & sourceText) asked |= AddressRepFlag(kAddressRepFileLine);
    int result = AskSources(asked, address, reps, values);
    // Must come before the address text is added, which would make result non-zero and hide that
    // no source answered.
    if (result == 0 && mbBacktraceFallback) SystemFallback(address, reps, values);
    if (kindFlags & addressText) {
        GetAddressText(address, reps[kAddressRepAddress], true);
        result |= addressText;
    }
    // Tests the string and not the flag, so a path the caller left in reps would be used as well.
    if ((kindFlags & sourceText) && !reps[kAddressRepFileLine].empty())
        result |= AddSourceText(reps[kAddressRepFileLine], values[kAddressRepFileLine], reps[kAddressRepSourceText]);
    return result;
}

// The plain form: it adds no module files on its own and ignores requests for source text and
// address text.
int AddressRepLookupSet::LookupAddressRepFirst(int kindFlags, uint64_t address, FixedString reps[kAddressRepCount],
                                               int values[kAddressRepCount]) {
    const int asked = kindFlags & ~(AddressRepFlag(kAddressRepSourceText) | AddressRepFlag(kAddressRepAddress));
    const int result = AskSources(asked, address, reps, values);
    if (result == 0 && mbBacktraceFallback) SystemFallback(address, reps, values);
    return result;
}

int AddressRepLookupSet::AddSourceText(const FixedString& path, int line, FixedString& text) {
    const auto fail = [&] {
        ++mSourceTextFailures;
        return 0;
    };
    // After 64 failures the disk is no longer touched, which keeps long traces fast when the
    // sources are not on this machine. A success does not lower the count.
    if (mSourceTextFailures >= kMaxSourceTextFailures) return fail();
    wchar_t file[kMaxPath] = {};
    // A path that does not fit becomes empty, which Exists refuses and the next check turns into a
    // failure.
    if (!ToWide(path.c_str(), file)) file[0] = 0;
    if (!Exists(file)) {
        if (mSourceDirectories.empty() || file[0] == 0) return fail();
        bool found = false;
        for (const FixedWString& directory : mSourceDirectories) {
            // The whole path, then without its first component, its first two, ...
            for (const wchar_t* tail = file; !found && *tail != 0;) {
                // With directory "/code" and path "/work/src/a.cpp" the candidates are
                // "/code/work/src/a.cpp", "/code/src/a.cpp" and "/code/a.cpp". The longest tail
                // goes first because it is the least likely to hit another file of the same name.
                FixedWString candidate(
                        directory.c_str(),
                        CallstackAllocator(Allocator(), "QuarnCallstack/QuarnCallstack/AddressRepLookupSet"));
                // Leading separators are dropped and one is added after the directory if needed,
                // so the join has exactly one whatever the two sides look like.
                const wchar_t* rest = tail;
                while (*rest == L'/' || *rest == L'\\') ++rest;
                if (!candidate.empty() && candidate.back() != L'/' && candidate.back() != L'\\')
                    candidate.push_back(L'/');
                candidate.append(rest);
                for (wchar_t& c : candidate)
                    if (c == L'\\') c = L'/';
                // The symbol file names the path: a tail that climbs with ".."
                // would leave the source directory, so it is not tried.
                if (!ClimbsUp(rest) && candidate.size() < kMaxPath && Exists(candidate.c_str())) {
                    // tail and rest point into file, so the loops must be left once it is
                    // overwritten. The copy fits because the size was checked against kMaxPath.
                    std::memcpy(file, candidate.c_str(), (candidate.size() + 1) * sizeof(wchar_t));
                    found = true;
                    break;
                }
                const wchar_t* slash = Quarn::StdC::Strchr(rest, L'/');
                if (slash == nullptr) break;
                tail = slash + 1;
            }
            if (found) break;
        }
        if (!found) return fail();
    }

    Quarn::IO::FileStream stream(file);
    if (!stream.Open(Quarn::IO::FileStream::kAccessFlagRead)) return fail();
    const Quarn::IO::size_type size = stream.GetSize();
    char* buffer = nullptr;
    size_t length = 0;
    // An empty file or an unknown size leaves buffer null; nothing is appended then and the call
    // ends as a failure.
    if (size != static_cast<Quarn::IO::size_type>(-1) && size != 0) {
        buffer = static_cast<char*>(Allocator()->Alloc(size, "QuarnCallstack/QuarnCallstack/SourceText", 0));
        if (buffer == nullptr) return fail();
        const Quarn::IO::size_type read = stream.Read(buffer, size);
        // A read shorter than the file is accepted, and length then limits the scan to the bytes
        // that arrived.
        length = read == static_cast<Quarn::IO::size_type>(-1) ? 0 : static_cast<size_t>(read);
    }
    stream.Close();

    const int half = mSourceContextLines / 2;
    const int first = line - half;
    const int last = line + half;
    int appended = 0;
    if (last >= 1 && buffer != nullptr) {
        const char* position = buffer;
        const char* end = buffer + length;
        for (int number = 1; position < end && number <= last; ++number) {
            const char* next = nullptr;
            const char* lineEnd = Quarn::StdC::FindLineEnd(position, end, &next);
            if (number >= first) {
                // Both prefixes have the same width, so the source stays aligned and just the
                // wanted line is marked.
                text.append(number == line ? "> => " : ">    ");
                text.append(position, lineEnd);
                text.append("\r\n");
                ++appended;
            }
            position = next;
        }
    }
    if (buffer != nullptr) Allocator()->Free(buffer, size);
    // A range wholly past the end of the file appends nothing and counts as a failure.
    return appended > 0 ? AddressRepFlag(kAddressRepSourceText) : fail();
}

}  // namespace Quarn::Callstack
