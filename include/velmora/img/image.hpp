// One camera frame: a 16-byte header followed by the pixels, packed, so that a whole
// frame moves between process memory and shared memory as one bulk copy. This record
// is also the byte layout of every image segment.
//
// A plain value: any thread may use its own images; one image written by one thread
// while another reads it needs the caller's own synchronisation (the image classes
// copy whole records under theirs). Nothing here throws.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

namespace velmora::img {

enum class ImageType : std::uint8_t { RGB = 0 };

constexpr std::size_t channels_of(ImageType type) noexcept {
    switch (type) {
        case ImageType::RGB: return 3;
    }
    return 0;
}

#pragma pack(push, 1)
template <std::size_t Width, std::size_t Height, ImageType Type>
struct Image {
    static constexpr std::size_t width = Width;
    static constexpr std::size_t height = Height;
    static constexpr std::size_t channels = channels_of(Type);
    static constexpr std::size_t pixel_bytes = Height * Width * channels;

    std::uint64_t timestamp = 0;          // set by the producer, never interpreted here
    std::uint64_t frame_number = 0;       // set by the producer, never interpreted here
    std::uint8_t data[pixel_bytes] = {};  // rows, then pixels, then channels

    // Copies pixels given in (height, width, channel) order through the source's byte
    // strides, so a sliced or transposed view is read element by element and never
    // outside its own extent. A C-contiguous source is one bulk copy.
    void set_pixels(const std::uint8_t* src, const std::int64_t strides[3]) noexcept {
        constexpr std::int64_t row = Width * channels;
        if (strides[0] == row && strides[1] == static_cast<std::int64_t>(channels) &&
            strides[2] == 1) {
            std::memcpy(data, src, pixel_bytes);
            return;
        }
        std::uint8_t* out = data;
        for (std::size_t y = 0; y < Height; ++y) {
            const std::uint8_t* src_row = src + static_cast<std::int64_t>(y) * strides[0];
            for (std::size_t x = 0; x < Width; ++x) {
                const std::uint8_t* px = src_row + static_cast<std::int64_t>(x) * strides[1];
                for (std::size_t c = 0; c < channels; ++c)
                    *out++ = px[static_cast<std::int64_t>(c) * strides[2]];
            }
        }
    }
};
#pragma pack(pop)

using Image4K_RGB = Image<3840, 2160, ImageType::RGB>;

static_assert(std::is_trivially_copyable_v<Image4K_RGB>);
static_assert(alignof(Image4K_RGB) == 1);
static_assert(sizeof(Image4K_RGB) == 24883216);
static_assert(offsetof(Image4K_RGB, frame_number) == 8 && offsetof(Image4K_RGB, data) == 16);

}  // namespace velmora::img
