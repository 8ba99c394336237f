#pragma once

#include <QString>

namespace kelvo::native {

// x264 for an interactive screen, the options after "x264enc name=enc":
// - zerolatency, ultrafast, 4 sliced threads: no look-ahead and no B-frames, and the threads
//   share each frame (one slice each) instead of holding a frame each, so a frame leaves the
//   encoder as soon as it is encoded;
// - intra refresh: a column of intra blocks sweeps the picture every `kScreenRefreshFrames`
//   frames, so after the first frame there are no IDR frames, whose size bursts stall the link
//   for several frames. Each sweep opens with a recovery point (flagged as a key unit, the
//   stream's headers in front), and a decoder that starts there has the whole picture when the
//   sweep ends (1 s at 30 fps). A key unit request (a new receiver's, a loss report's) does not
//   cut a sweep short: x264 starts a requested sweep only when the running one ends, and with
//   the sweep as long as the period one always runs, so the answer is the next sweep's start, up
//   to `kScreenRefreshFrames` frames after the request (an IDR would come at once, at the burst
//   intra refresh is there to avoid);
// - a VBV buffer of 100 ms at the target rate: no frame can be much larger than three frames'
//   share of the rate.
// Figures from `bench_encoder_frames` (1920 x 1080 moving content, 30 fps, 4 Mbit/s; the
// variants with KELVO_BENCH_X264_VARIANTS set), CPU in cores, then the largest frame over the
// median: these settings 0.31-0.43, 1.25-1.42; 2 sliced threads 0.31-0.38, 1.31-1.49; 1 thread
// 0.33-0.36, 1.27; 4 frame threads without look-ahead or B-frames 0.30-0.39, 1.71-1.72;
// zerolatency+fastdecode 0.33-0.37, 1.35-1.36; 4 sliced threads without intra refresh
// 0.34-0.40, 2.72-3.00; the raw set-up (4 frame threads, an IDR every 60 frames) 0.31-0.40,
// 2.23-2.32; a request 10 frames into a sweep was answered 19-20 frames later. The CPU stays
// within the run-to-run noise whatever the threading, so the threads are chosen for latency
// (four slices finish a frame soonest), and intra refresh is what keeps the largest frame near
// the median.
inline constexpr int kScreenRefreshFrames = 30;

inline QString x264ScreenOptions(int bitrateKbps) {
    return QStringLiteral(
               "tune=zerolatency speed-preset=ultrafast threads=4 sliced-threads=true "
               "intra-refresh=true key-int-max=%2 vbv-buf-capacity=100 bitrate=%1")
        .arg(bitrateKbps)
        .arg(kScreenRefreshFrames);
}

}  // namespace kelvo::native
