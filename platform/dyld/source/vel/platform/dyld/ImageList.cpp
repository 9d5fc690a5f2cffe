/*
 * Describes the ELF images the dynamic loader has mapped, and their PT_LOAD segments, in storage
 * the caller provides. The image queries run dl_iterate_phdr with a callback and a small context
 * struct; a callback that returns nonzero ends the walk. Describe turns a loader record into an
 * Image, and the main program, which comes first and without a name, gets its path from
 * mainProgramPath. The code makes no heap allocation of its own.
 */
#include <vel/platform/dyld/ImageList.h>

#include <elf.h>
#include <link.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstring>

namespace vel::platform::dyld {

namespace {

// Must be a power of two, because the rounding below masks with kPage - 1.
constexpr uint64_t kPage = 4096;

char gMainPath[PATH_MAX];
std::atomic<int> gMainPathState{0};  // 0 not read, 1 being read, 2 read

void Describe(const dl_phdr_info* info, bool first, Image& image) {
    // Stays at this value when the image has no PT_LOAD segment; the header then falls back to the
    // load bias and the size to 0.
    uint64_t low = UINT64_MAX;
    uint64_t high = 0;
    for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& ph = info->dlpi_phdr[i];
        if (ph.p_type != PT_LOAD) continue;
        // The start is rounded down and the end up: a segment at 0x1234 with 0x100 bytes covers
        // 0x1000 to 0x2000.
        const uint64_t start = (info->dlpi_addr + ph.p_vaddr) & ~(kPage - 1);
        const uint64_t end = (info->dlpi_addr + ph.p_vaddr + ph.p_memsz + kPage - 1) & ~(kPage - 1);
        if (start < low) low = start;
        if (end > high) high = end;
    }
    image.header = low == UINT64_MAX ? info->dlpi_addr : low;
    image.size = high > low && low != UINT64_MAX ? high - low : 0;
    image.programHeaders = info->dlpi_phdr;
    image.programHeaderCount = info->dlpi_phnum;
    image.loadBias = info->dlpi_addr;
    // The main program comes first and has no name of its own.
    image.path =
            first && (info->dlpi_name == nullptr || info->dlpi_name[0] == '\0') ? mainProgramPath() : info->dlpi_name;
    // A later image may come with a null name; callers can rely on a non-null path.
    if (image.path == nullptr) image.path = "";
}

struct ListContext {
    Image* images;
    size_t capacity;
    size_t count;
};

int ListOne(dl_phdr_info* info, size_t, void* data) {
    auto* context = static_cast<ListContext*>(data);
    if (context->images != nullptr && context->count < context->capacity)
        Describe(info, context->count == 0, context->images[context->count]);
    // Counts images beyond the capacity too, so a caller can size its array from the result. The
    // same counter is the next index, and 0 marks the main program.
    ++context->count;
    return 0;
}

struct VisitContext {
    ImageVisitor visitor;
    void* context;
    bool first;
};

int VisitOne(dl_phdr_info* info, size_t, void* data) {
    auto* context = static_cast<VisitContext*>(data);
    Image image;
    Describe(info, context->first, image);
    context->first = false;
    // The two conventions are opposite: the visitor's true means go on, which is 0 for
    // dl_iterate_phdr.
    return context->visitor(image, context->context) ? 0 : 1;
}

struct FindContext {
    uint64_t address;
    Image* image;
    bool found;
    bool first;
};

int FindOne(dl_phdr_info* info, size_t, void* data) {
    auto* context = static_cast<FindContext*>(data);
    // Read before it is cleared, so that only the first image walked counts as the main program,
    // whether or not it holds the address.
    const bool first = context->first;
    context->first = false;
    for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& ph = info->dlpi_phdr[i];
        if (ph.p_type != PT_LOAD) continue;
        const uint64_t start = info->dlpi_addr + ph.p_vaddr;
        // Subtracting after the first test avoids a sum that could overflow. The end is exclusive
        // and not page-rounded, so an address in the padding after a segment is not found, though
        // Image::size covers it.
        if (context->address >= start && context->address - start < ph.p_memsz) {
            Describe(info, first, *context->image);
            context->found = true;
            return 1;
        }
    }
    return 0;
}

}  // namespace

const char* mainProgramPath() {
    int expected = 0;
    // Exactly one caller moves the state from 0 to 1 and reads the link; the others go to the loop
    // below and yield until the state is 2.
    if (gMainPathState.compare_exchange_strong(expected, 1)) {
        // readlink adds no terminator, so one byte is kept for it. A failed call leaves "".
        const ssize_t n = readlink("/proc/self/exe", gMainPath, sizeof gMainPath - 1);
        gMainPath[n > 0 ? n : 0] = '\0';
        // Pairs with the acquire load below: whoever sees 2 also sees the finished path.
        gMainPathState.store(2, std::memory_order_release);
    }
    while (gMainPathState.load(std::memory_order_acquire) != 2) sched_yield();
    return gMainPath;
}

size_t listImages(Image* images, size_t capacity) {
    ListContext context{images, capacity, 0};
    dl_iterate_phdr(ListOne, &context);
    return context.count;
}

void forEachImage(ImageVisitor visitor, void* context) {
    VisitContext visit{visitor, context, true};
    dl_iterate_phdr(VisitOne, &visit);
}

bool findImage(uint64_t address, Image& image) {
    FindContext context{address, &image, false, true};
    dl_iterate_phdr(FindOne, &context);
    return context.found;
}

size_t listSegments(const Image& image, Segment* segments, size_t capacity) {
    // Reads the loader's own table in place, so the image must still be loaded.
    const auto* headers = static_cast<const ElfW(Phdr)*>(image.programHeaders);
    size_t count = 0;
    for (uint32_t i = 0; headers != nullptr && i < image.programHeaderCount; ++i) {
        const ElfW(Phdr)& ph = headers[i];
        if (ph.p_type != PT_LOAD) continue;
        if (segments != nullptr && count < capacity) {
            Segment& segment = segments[count];
            // Execute is tested before write, so a segment with both is "__TEXT"; one with neither
            // is "__RODATA".
            const char* name = (ph.p_flags & PF_X) ? "__TEXT" : (ph.p_flags & PF_W) ? "__DATA" : "__RODATA";
            // The longest name has 8 characters, so the zeroed 16 bytes always leave a terminator.
            std::memset(segment.name, 0, sizeof segment.name);
            std::memcpy(segment.name, name, std::strlen(name));
            segment.address = image.loadBias + ph.p_vaddr;
            segment.size = ph.p_memsz;
            segment.permissions[0] = (ph.p_flags & PF_R) ? 'r' : '-';
            segment.permissions[1] = (ph.p_flags & PF_W) ? 'w' : '-';
            segment.permissions[2] = (ph.p_flags & PF_X) ? 'x' : '-';
            segment.permissions[3] = '\0';
        }
        ++count;
    }
    return count;
}

}  // namespace vel::platform::dyld
