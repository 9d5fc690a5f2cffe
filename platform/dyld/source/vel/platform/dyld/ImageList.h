// The loaded images of this process in loader order, as the Mach-O loader lists them.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vel::platform::dyld {

// One loaded image. The path points into the loader's own records (for the main program into
// a buffer of this layer) and stays valid while the image is loaded.
struct Image {
    uint64_t header = 0;  // address of the ELF header, the image's base
    uint64_t size = 0;    // bytes from the base to the end of the highest segment, page-rounded
    const char* path = "";
    const void* programHeaders = nullptr;  // the image's ElfW(Phdr) table
    uint32_t programHeaderCount = 0;
    uint64_t loadBias = 0;  // added to a segment's p_vaddr gives its address
};

// One PT_LOAD segment of an image.
struct Segment {
    char name[16] = {};  // "__TEXT", "__DATA" or "__RODATA"
    uint64_t address = 0;
    uint64_t size = 0;
    char permissions[8] = {};  // "r-x" and so on
};

// Fills up to capacity images (none when images is null) and returns how many are loaded.
size_t listImages(Image* images, size_t capacity);

// Calls the visitor for each image in loader order until it returns false.
using ImageVisitor = bool (*)(const Image& image, void* context);
void forEachImage(ImageVisitor visitor, void* context);

// The image whose segments hold the address; false when none does.
bool findImage(uint64_t address, Image& image);

// Fills up to capacity segments of the image and returns how many it has.
size_t listSegments(const Image& image, Segment* segments, size_t capacity);

// The resolved path of the running executable ("" when it cannot be read).
const char* mainProgramPath();

}  // namespace vel::platform::dyld
