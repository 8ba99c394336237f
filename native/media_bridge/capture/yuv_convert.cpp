/*
 * Converts pictures between BGRx and I420 with libyuv and supplies the GStreamer buffers that I420
 * frames are written to. The converters keep no state. The pool class holds one buffer pool
 * together with its caps and size, and acquire() replaces all three when another size is asked
 * for. Its release() serves the destructor, a change of size and a failed setup alike.
 */
#include "native/media_bridge/capture/yuv_convert.h"

#include <gst/gst.h>
#include <gst/video/gstvideopool.h>
#include <gst/video/video.h>
#include <libyuv/convert_argb.h>
#include <libyuv/convert_from_argb.h>

#include <algorithm>

namespace kelvo::native {

bool convertBgrxToI420(const uint8_t* bgrx, int stride, int width, int height,
                       const I420Planes& out, int x, int y) {
    // The OR has its lowest bit set when any of the four numbers is odd. Chroma has half the
    // resolution, so x = 10, y = 4 lands at column 10 of luma row 4 and column 5 of chroma row 2;
    // odd values would have no exact chroma place.
    if (!bgrx || !out.y || !out.u || !out.v || width <= 0 || height <= 0 ||
        ((width | height | x | y) & 1) || x < 0 || y < 0)
        return false;
    // libyuv's "ARGB" is the little-endian word, so its bytes are B, G, R, A: BGRx as captured.
    return libyuv::ARGBToI420(
               bgrx, stride, out.y + static_cast<qsizetype>(y) * out.strideY + x, out.strideY,
               out.u + static_cast<qsizetype>(y / 2) * out.strideU + x / 2, out.strideU,
               out.v + static_cast<qsizetype>(y / 2) * out.strideV + x / 2, out.strideV, width,
               height) == 0;
}

bool convertI420ToBgrx(const uint8_t* y, int strideY, const uint8_t* u, int strideU,
                       const uint8_t* v, int strideV, uint8_t* bgrx, int stride, int width,
                       int height, bool bt709, bool fullRange) {
    if (!y || !u || !v || !bgrx || width <= 0 || height <= 0)
        return false;
    // libyuv names the full-range BT.601 matrix after JPEG.
    const libyuv::YuvConstants* constants =
        bt709 ? (fullRange ? &libyuv::kYuvF709Constants : &libyuv::kYuvH709Constants)
              : (fullRange ? &libyuv::kYuvJPEGConstants : &libyuv::kYuvI601Constants);
    return libyuv::I420ToARGBMatrix(y, strideY, u, strideU, v, strideV, bgrx, stride, constants,
                                    width, height) == 0;
}

I420FramePool::~I420FramePool() {
    release();
}

void I420FramePool::release() {
    if (pool_) {
        // Buffers still held by consumers stay valid: each keeps the pool alive until it returns.
        gst_buffer_pool_set_active(pool_, FALSE);
        gst_object_unref(pool_);
        pool_ = nullptr;
    }
    if (caps_) {
        gst_caps_unref(caps_);
        caps_ = nullptr;
    }
    // Together with the null pool this makes the next acquire() build a new one.
    width_ = height_ = 0;
}

void I420FramePool::setFrameRate(int fps) {
    fps_ = std::max(0, fps);
}

GstBuffer* I420FramePool::acquire(int width, int height) {
    if (width <= 0 || height <= 0 || ((width | height) & 1))
        return nullptr;
    if (!pool_ || width != width_ || height != height_) {
        release();
        GstVideoInfo info;
        gst_video_info_set_format(&info, GST_VIDEO_FORMAT_I420, static_cast<guint>(width),
                                  static_cast<guint>(height));
        GST_VIDEO_INFO_FPS_N(&info) = fps_;
        GST_VIDEO_INFO_FPS_D(&info) = 1;
        // What the conversion writes: BT.601 coefficients, limited range.
        gst_video_colorimetry_from_string(&GST_VIDEO_INFO_COLORIMETRY(&info), "bt601");
        caps_ = gst_video_info_to_caps(&info);
        pool_ = gst_video_buffer_pool_new();
        // The config is a copy owned here until gst_buffer_pool_set_config() takes it over, so it
        // is not freed on either path.
        GstStructure* config = gst_buffer_pool_get_config(pool_);
        // Four to start with and no upper bound: consumers holding frames never stall capture.
        gst_buffer_pool_config_set_params(config, caps_, static_cast<guint>(info.size), 4, 0);
        gst_buffer_pool_config_add_option(config, GST_BUFFER_POOL_OPTION_VIDEO_META);
        // The order matters: a pool refuses a new config while it is active.
        if (!gst_buffer_pool_set_config(pool_, config) ||
            !gst_buffer_pool_set_active(pool_, TRUE)) {
            release();
            return nullptr;
        }
        // Recorded only once the pool is active. After a failure pool_ is null, so the next call
        // tries again.
        width_ = width;
        height_ = height;
        ++pools_made_;
    }
    GstBuffer* buffer = nullptr;
    if (gst_buffer_pool_acquire_buffer(pool_, &buffer, nullptr) != GST_FLOW_OK)
        return nullptr;
    // The caller owns this reference, and dropping the last one sends the buffer back to its pool.
    return buffer;
}

}  // namespace kelvo::native
