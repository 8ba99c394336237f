#pragma once

#include <QtGlobal>
#include <cstdint>

typedef struct _GstBuffer GstBuffer;
typedef struct _GstBufferPool GstBufferPool;
typedef struct _GstCaps GstCaps;
typedef struct _GstSample GstSample;

namespace kelvo::native {

// The three planes of one I420 picture being written.
struct I420Planes {
    uint8_t* y = nullptr;
    uint8_t* u = nullptr;
    uint8_t* v = nullptr;
    int strideY = 0;
    int strideU = 0;
    int strideV = 0;
};

// BGRx (bytes B, G, R, x per pixel) to I420, BT.601 limited range, with libyuv's SIMD rows.
// `width` and `height` must be even; `x` and `y` (even) place the picture inside `out`, so a
// rectangle of a larger picture can be converted again on its own.
bool convertBgrxToI420(const uint8_t* bgrx, int stride, int width, int height,
                       const I420Planes& out, int x = 0, int y = 0);

// I420 to BGRx (bytes B, G, R, 255), with BT.601 or BT.709 coefficients over limited (16-235)
// or full (0-255) range, with libyuv's SIMD rows. `width` and `height` are the picture's.
bool convertI420ToBgrx(const uint8_t* y, int strideY, const uint8_t* u, int strideU,
                       const uint8_t* v, int strideV, uint8_t* bgrx, int stride, int width,
                       int height, bool bt709, bool fullRange);

// Converts captured BGRx samples into I420 samples whose buffers come from a pool: in the steady
// state no frame allocates, a buffer returns to the pool once every holder of its frame let go.
// The pool grows while consumers hold frames, so acquiring never waits. A new size (a resized
// window) makes a new pool; buffers of the old one go when they are released.
// Used from one streaming thread.
class I420FramePool {
public:
    I420FramePool() = default;
    ~I420FramePool();
    I420FramePool(const I420FramePool&) = delete;
    I420FramePool& operator=(const I420FramePool&) = delete;

    // The frame rate the caps announce (0: variable); takes effect with the next pool.
    void setFrameRate(int fps);
    // A writable I420 buffer of `width` x `height` (both even), or null.
    GstBuffer* acquire(int width, int height);
    // The caps of the buffers acquire() gave last (owned here; valid until the size changes).
    GstCaps* caps() const { return caps_; }
    int width() const { return width_; }
    int height() const { return height_; }
    // How many pools were made: stays 1 while the size holds.
    int poolsMade() const { return pools_made_; }

private:
    void release();

    GstBufferPool* pool_ = nullptr;
    GstCaps* caps_ = nullptr;
    int width_ = 0;
    int height_ = 0;
    int fps_ = 0;
    int pools_made_ = 0;
};

}  // namespace kelvo::native
