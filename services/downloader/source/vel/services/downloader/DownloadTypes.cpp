/*
 * Picks the destination a job's sink is made for, renders spans as text and recognises HTTP URLs.
 * The list form builds on the single-span form and caps its length, so a job with very many spans
 * still gives a bounded text.
 */
#include <vel/services/downloader/DownloadTypes.h>

#include <fmt/format.h>

#include <cstddef>
#include <string_view>

namespace vel::services::downloader {

namespace {

// A list prints this many spans before its tail text.
constexpr size_t kPrintedSpans = 257;

}  // namespace

// The result refers into the job itself, so it is valid only while the job lives and its source
// and destination stay unmodified.
const PathOrBuffer& sinkDestination(const DownloadJob& job) {
    const auto* path = std::get_if<std::string>(&job.destination);
    return path != nullptr && path->empty() ? job.source : job.destination;
}

std::string toString(MemoryBufferId id) { return fmt::format("MemoryBufferId({})", id.get()); }

std::string toString(const Span& span) {
    if (span.src.end == Range::kUnlimited) {
        return fmt::format("Span{{src:[{}, \"unlimited\"], dest_offset:{}}}", span.src.start, span.dest_offset);
    }
    return fmt::format("Span{{src:[{}, {}], dest_offset:{}}}", span.src.start, span.src.end, span.dest_offset);
}

std::string toString(const std::vector<Span>& spans) {
    std::string text = "{";
    for (size_t i = 0; i < spans.size(); ++i) {
        if (i > 0) {
            text += ", ";
        }
        text += toString(spans[i]);
        // The tail text follows the last printed span, also when no other span is left.
        if (i + 1 == kPrintedSpans) {
            text += " ... <other elements>";
            break;
        }
    }
    text += "}";
    return text;
}

bool isHttpUrl(const std::string& url) {
    constexpr std::string_view kHttp = "http://";
    constexpr std::string_view kHttps = "https://";
    return (url.size() > kHttp.size() && url.starts_with(kHttp)) ||
           (url.size() > kHttps.size() && url.starts_with(kHttps));
}

}  // namespace vel::services::downloader
