// Redaction of a typical log line against std::regex on the same patterns, and of a 1 MiB line
// (std::regex recurses per character and cannot take it).
#include <vel/foundation/redaction/Redaction.h>

#include <benchmark/benchmark.h>

#include <regex>
#include <string>

namespace {

const std::string kLine =
        "2026-12-19T09:30:00.123Z\tINFO\t(HttpClient::send)\tGET https://api.example.test/v1/items?page=2&"
        "AUTH_PASSWORD=hunter2&x=1 headers: Authorization: Bearer eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.abc-def_ghi "
        "status=200 took=34ms path=/home/bob/.cache/quarn/items.json";

std::string megabyteLine() {
    std::string line;
    while (line.size() < 1024 * 1024) line += kLine + " ";
    return line;
}

void LogPipeline(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(vel::foundation::obfuscateTokens(kLine, "s3cr3t", "other"));
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kLine.size()));
}
BENCHMARK(LogPipeline);

void LogPipelineStdRegexPeer(benchmark::State& state) {
    static const std::regex token(R"(eyJ[\w.-]+)");
    static const std::regex bearer(R"(Bearer [\w.-]+)");
    static const std::regex password(R"((AUTH_PASSWORD=)[^&\s#\]]+)", std::regex::icase);
    for (auto _ : state) {
        std::string text = kLine;
        text = std::regex_replace(text, token, "####");
        text = std::regex_replace(text, bearer, "Bearer ####");
        benchmark::DoNotOptimize(std::regex_replace(text, password, "$1####"));
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kLine.size()));
}
BENCHMARK(LogPipelineStdRegexPeer);

void TelemetryPipeline(benchmark::State& state) {
    const auto masks = vel::foundation::buildFormattedUserProfileMasks("/home/bob");
    for (auto _ : state) {
        std::string text = vel::foundation::maskUserProfilePaths(kLine, masks, "0f1e2d3c4b5a6978");
        text = vel::foundation::obfuscateTokens(text, "s3cr3t", "other");
        text = vel::foundation::maskTempFolderPaths(text);
        benchmark::DoNotOptimize(vel::foundation::maskGuiDomainIds(text));
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kLine.size()));
}
BENCHMARK(TelemetryPipeline);

void LogPipelineMegabyteLine(benchmark::State& state) {
    const std::string line = megabyteLine();
    for (auto _ : state) benchmark::DoNotOptimize(vel::foundation::obfuscateTokens(line, "s3cr3t", "other"));
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(line.size()));
}
BENCHMARK(LogPipelineMegabyteLine)->Unit(benchmark::kMillisecond);

}  // namespace
