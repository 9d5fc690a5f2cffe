// copyTo of ten 64 x 64 changed rectangles into a 1920 x 1080 target, against a full copy of the
// frame; the ratio (full copy time / copyTo time) is printed as a counter.

#include <vel/services/cefQtUtils/BufferAdapter.h>

#include <QImage>

#include <benchmark/benchmark.h>

#include <chrono>
#include <vector>

namespace {

using vel::services::cefQtUtils::BufferAdapter;

std::vector<CefRect> tenRects() {
    std::vector<CefRect> rects;
    for (int i = 0; i < 10; ++i) rects.push_back({i * 150, i * 90, 64, 64});
    return rects;
}

void BM_CopyToTenRects(benchmark::State& state) {
    QImage frame(1920, 1080, QImage::Format_ARGB32_Premultiplied);
    frame.fill(0xFF336699);
    BufferAdapter adapter;
    QImage target;
    adapter.onViewPaint(frame, {});
    adapter.copyTo(target);
    const std::vector<CefRect> rects = tenRects();
    std::chrono::nanoseconds copyToTime{0};
    for (auto _ : state) {
        state.PauseTiming();
        adapter.onViewPaint(frame, rects);
        state.ResumeTiming();
        const auto start = std::chrono::steady_clock::now();
        adapter.copyTo(target);
        copyToTime += std::chrono::steady_clock::now() - start;
        benchmark::DoNotOptimize(target.constBits());
    }
    // The peer, as many times, in the same run.
    const auto start = std::chrono::steady_clock::now();
    for (int64_t i = 0; i < state.iterations(); ++i) {
        QImage copy = frame.copy();
        benchmark::DoNotOptimize(copy.constBits());
    }
    const auto fullTime = std::chrono::steady_clock::now() - start;
    state.counters["full_copy_over_copyTo"] =
            copyToTime.count() > 0 ? static_cast<double>(fullTime.count()) / copyToTime.count() : 0.0;
}
BENCHMARK(BM_CopyToTenRects);

void BM_FullFrameCopy(benchmark::State& state) {
    QImage frame(1920, 1080, QImage::Format_ARGB32_Premultiplied);
    frame.fill(0xFF336699);
    for (auto _ : state) {
        QImage copy = frame.copy();
        benchmark::DoNotOptimize(copy.constBits());
    }
}
BENCHMARK(BM_FullFrameCopy);

}  // namespace
