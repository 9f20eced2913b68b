// Image files chosen by the user: the first byte picks the extension, the rest is the file.
// Under a sanitizer the target also fails when decoding allocates more than the largest picture.
#include "largest_allocation.hpp"
#include "media/image_cache.hpp"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    static const char* const names[] = {"a.png", "a.jpg", "a.bmp", "a.jfif"};
    const char* name = names[data[0] % 4];
    const bool measured = vl::fuzzing::allocations_measured();
    vl::fuzzing::largest_allocation = 0;
    auto image = vl::media::decode_image_data(name, {data + 1, size - 1});
    if (measured && vl::fuzzing::largest_allocation > vl::media::kMaxImageBytes)
        __builtin_trap();
    if (image && image->pixels.size() != image->width * image->height * 4)
        __builtin_trap();
    return 0;
}
