// Looks up its own functions through the GNU linker map written at its link
// (first argument) and prints, per function: its map address, the offset
// asked for and the name the map gave.
#include <quarn/callstack/Callstack.h>
#include <quarn/callstack/MapFileGCC3.h>
#include <quarn/test/TestAllocator.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace maphelper {

__attribute__((noinline)) int First(int x) { return x * 3 + 1; }
__attribute__((noinline)) int Second(int x, double y) { return x + static_cast<int>(y); }
// The instantiation for int gives the map a template name to report, next to the plain, static
// member and extern C functions.
template <typename T>
__attribute__((noinline)) T Twice(T v) {
    return v * 2;
}
struct Widget {
    __attribute__((noinline)) static long Area(long w, long h) { return w * h; }
};

}  // namespace maphelper

extern "C" __attribute__((noinline)) int map_helper_plain(int x) { return x - 1; }

// Exit codes tell the failures apart: 2 for a missing argument and 3 when the map cannot be
// loaded.
int main(int argc, char** argv) {
    if (argc < 2) return 2;
    // Installed before the map is constructed, because the map is given no allocator of its own.
    Quarn::Test::InstallDefaultTestAllocator();
    const std::string path8 = argv[1];
    const std::wstring path(path8.begin(), path8.end());
    Quarn::Callstack::MapFileGCC3 map;
    if (!map.Init(path.c_str(), false)) return 3;
    const void* functions[] = {
            reinterpret_cast<const void*>(&maphelper::First),
            reinterpret_cast<const void*>(&maphelper::Second),
            reinterpret_cast<const void*>(&maphelper::Twice<int>),
            reinterpret_cast<const void*>(&maphelper::Widget::Area),
            reinterpret_cast<const void*>(&map_helper_plain),
    };
    // Printed beside the base of the running module so that the caller can compare the two.
    const uint64_t base = map.GetBaseAddress();
    std::printf("base %llx %llx\n", static_cast<unsigned long long>(base),
                static_cast<unsigned long long>(
                        Quarn::Callstack::GetModuleBaseAddress(reinterpret_cast<const void*>(&main))));
    // Storing the sum in a volatile keeps the calls from being dropped as unused.
    volatile int sink = maphelper::First(1) + maphelper::Second(2, 3.0) + maphelper::Twice(4) +
                        static_cast<int>(maphelper::Widget::Area(5, 6)) + map_helper_plain(7);
    (void)sink;
    for (const void* function : functions) {
        // Offset 0 asks for the function's first byte and 4 for an address a little further in.
        // The value starts at -1, so a lookup that reports no offset shows in the output.
        for (int offset : {0, 4}) {
            int value = -1;
            const uint64_t address = reinterpret_cast<uint64_t>(function) + static_cast<uint64_t>(offset);
            const Quarn::Callstack::FixedString name =
                    map.LookupAddressRep(Quarn::Callstack::kAddressRepFunction, address, &value);
            // The base is subtracted so that the column can be matched with the addresses in the
            // map.
            std::printf("%llx\t%d\t%d\t%s\n", static_cast<unsigned long long>(address - base), offset, value,
                        name.c_str());
        }
    }
    return 0;
}
