#pragma once

#include <QString>

namespace kelvo::native {

// x264 for an interactive screen, the options after "x264enc name=enc":
// - zerolatency, ultrafast, 4 sliced threads: no look-ahead and no B-frames, and the threads
//   share each frame (one slice each) instead of holding a frame each, so a frame leaves the
//   encoder as soon as it is encoded;
// - intra refresh: a column of intra blocks sweeps the picture every `kScreenRefreshFrames`
//   frames, so after the first frame there are no IDR frames, whose size bursts stall the link
//   for several frames. A key unit request (a new receiver's, a loss report's) starts a new
//   sweep at once: its first frame is a recovery point with the stream's headers in front, and
//   a decoder that starts there has the whole picture when the sweep ends (1 s at 30 fps);
// - a VBV buffer of 100 ms at the target rate: no frame can be much larger than three frames'
//   share of the rate.
// The encoder's CPU hardly depends on the threading: with 1, 2 or 4 sliced threads, 4 frame
// threads without look-ahead, or without intra refresh it stays within the run-to-run noise
// (`bench_encoder_frames` with KELVO_BENCH_X264_VARIANTS set prints them), so the threads are
// chosen for latency: four slices finish a frame in a quarter of the time of one.
inline constexpr int kScreenRefreshFrames = 30;

inline QString x264ScreenOptions(int bitrateKbps) {
    return QStringLiteral(
               "tune=zerolatency speed-preset=ultrafast threads=4 sliced-threads=true "
               "intra-refresh=true key-int-max=%2 vbv-buf-capacity=100 bitrate=%1")
        .arg(bitrateKbps)
        .arg(kScreenRefreshFrames);
}

}  // namespace kelvo::native
