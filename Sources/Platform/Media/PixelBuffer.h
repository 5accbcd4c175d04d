#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace tessaray {

// A four-character code, as the capture framework names pixel formats ('BGRA').
constexpr std::uint32_t fourCharCode(char a, char b, char c, char d) {
    return (static_cast<std::uint32_t>(static_cast<unsigned char>(a)) << 24) |
           (static_cast<std::uint32_t>(static_cast<unsigned char>(b)) << 16) |
           (static_cast<std::uint32_t>(static_cast<unsigned char>(c)) << 8) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(d));
}

// A reference-counted image of one plane. Copies share the same memory; the memory goes back to
// where it came from (the heap, a PixelBufferPool, a shared-memory slot) when the last copy goes.
// The producer fills the pixels before it hands the buffer on; after that, holders only read.
class PixelBuffer {
public:
    // Bytes B, G, R, A per pixel.
    static constexpr std::uint32_t formatBGRA = fourCharCode('B', 'G', 'R', 'A');
    static constexpr std::size_t bytesPerPixelBGRA = 4;

    struct Geometry {
        int width = 0;
        int height = 0;
        std::size_t bytesPerRow = 0;
        std::uint32_t pixelFormat = formatBGRA;
        // The bytes one plane of this geometry takes (0 when it is not a usable geometry).
        std::size_t planeBytes() const;
        // Width and height at least 1, rows wide enough for width BGRA pixels (other formats: at
        // least width bytes), and a plane size that does not overflow.
        bool valid() const;
        friend bool operator==(const Geometry&, const Geometry&) = default;
    };

    // An empty handle: no image.
    PixelBuffer() = default;

    // A new BGRA buffer on the heap, zero-filled, rows of width × 4 bytes; none for a width or
    // height below 1.
    static std::optional<PixelBuffer> make(int width, int height, std::uint64_t presentationTimeNs = 0);
    // A heap copy of `bytes` laid out as `geometry` (planeBytes() of them); none for an invalid
    // geometry.
    static std::optional<PixelBuffer> copyOf(const void* bytes, const Geometry& geometry,
                                             std::uint64_t presentationTimeNs = 0);
    // Memory owned elsewhere (a shared-memory slot): `release` runs once, on the thread that drops
    // the last copy, and gives the memory back. `base` must stay valid until then. None for an
    // invalid geometry (and `release` then runs at once).
    static std::optional<PixelBuffer> wrap(std::byte* base, const Geometry& geometry,
                                           std::uint64_t presentationTimeNs, std::function<void()> release);

    explicit operator bool() const { return storage_ != nullptr; }
    int width() const { return storage_ ? storage_->geometry.width : 0; }
    int height() const { return storage_ ? storage_->geometry.height : 0; }
    std::size_t bytesPerRow() const { return storage_ ? storage_->geometry.bytesPerRow : 0; }
    std::uint32_t pixelFormat() const { return storage_ ? storage_->geometry.pixelFormat : 0; }
    const Geometry& geometry() const;
    // monotonicNow() nanoseconds of the moment the image shows; 0 when unknown.
    std::uint64_t presentationTimeNs() const { return storage_ ? storage_->presentationTimeNs : 0; }
    // The one plane: height rows of bytesPerRow bytes.
    const std::byte* data() const { return storage_ ? storage_->base : nullptr; }
    std::byte* mutableData() const { return storage_ ? storage_->base : nullptr; }
    std::size_t dataSize() const { return storage_ ? storage_->geometry.planeBytes() : 0; }
    // Row y of the plane (0 is the top row).
    const std::byte* row(int y) const { return data() + static_cast<std::size_t>(y) * bytesPerRow(); }
    // Copies of this buffer alive now, this one included (0 for an empty handle).
    long useCount() const { return storage_.use_count(); }
    // Whether both handles share one image.
    bool sameImage(const PixelBuffer& other) const { return storage_ == other.storage_; }
    // Whether both read the same memory in the same geometry. Holders only read, so two live
    // handles on one memory show the same picture, whatever their presentation times.
    bool sharesPixels(const PixelBuffer& other) const;
    // A handle on the same pixels with its own presentation time (a repeat of the picture); the
    // memory goes back when both this and the repeat have gone. Empty for an empty handle.
    PixelBuffer repeated(std::uint64_t presentationTimeNs) const;

private:
    struct Storage {
        Storage(std::byte* b, const Geometry& g, std::uint64_t pts, std::function<void()> r)
            : base(b), geometry(g), presentationTimeNs(pts), release(std::move(r)) {}
        Storage(const Storage&) = delete;
        Storage& operator=(const Storage&) = delete;
        ~Storage() {
            if (release) release();
        }
        std::byte* const base;
        const Geometry geometry;
        const std::uint64_t presentationTimeNs;
        std::function<void()> release;
    };
    explicit PixelBuffer(std::shared_ptr<Storage> storage) : storage_(std::move(storage)) {}

    std::shared_ptr<Storage> storage_;
};

}  // namespace tessaray
