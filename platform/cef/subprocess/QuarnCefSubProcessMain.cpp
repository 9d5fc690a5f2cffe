// The embedded browser's helper for its renderer, GPU and utility processes. No browser runtime
// stands behind it yet: a start by the runtime (with --type=<process type>) has nothing to run.

#include <cstdio>
#include <string_view>

namespace {

constexpr const char kUsage[] =
        "usage: QuarnCefSubProcess --type=<process type> [browser switches...]\n"
        "The embedded browser's helper process: the browser runtime starts it for its renderer, GPU and utility\n"
        "processes, with their switches. It is not started by hand.\n"
        "  --help  prints this text and does nothing else\n";

}  // namespace

int main(int argc, char** argv) {
    bool started = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument(argv[i]);
        if (argument == "--help" || argument == "-help" || argument == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (argument.substr(0, 7) == "--type=") started = true;
    }
    if (started) return 0;
    if (argc > 1) {
        std::fprintf(stderr, "QuarnCefSubProcess: %s [%s]\n",
                     argv[1][0] == '-' ? "unknown option" : "unexpected argument", argv[1]);
    } else {
        std::fputs("QuarnCefSubProcess: no --type=<process type>: only the browser runtime starts this helper\n",
                   stderr);
    }
    std::fputs(kUsage, stderr);
    return 2;
}
