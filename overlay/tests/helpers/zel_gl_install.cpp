// The hook mode's installation with its lookups and its hooking replaced, in a process of its own
// (the installation turns on process-wide state). One case per run:
//   zel_gl_install api        an application of another renderer, then the C API's use flag
//   zel_gl_install optional   every name but glVertexAttribDivisorARB found; then OGLInit again
//   zel_gl_install missing    glActiveTexture missing; then found
//   zel_gl_install essential  glFlush cannot be hooked; then OGLInit again
//   zel_gl_install entries    the frame entries without a current context, and with no function
// Prints one line per step; the overlay log goes to $XDG_DATA_HOME.
#include <api/ZelAPI.h>
#include <app/ZelApplication.h>
#include <logger/ZelLogger.h>
#include <opengl/OGLInit.h>
#include <opengl/OGLUpdate.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Counts lookups of absent names too, because the increment comes before both null returns.
int gResolved = 0;
const char* gMissing = nullptr;
// Attempts in call order as "module:name", with "-" for a null module. A refused name is listed as
// well, since it is recorded before the refusal is decided.
std::vector<std::string> gHooked;
const char* gRefused = nullptr;
// Only the address matters: it is a non-null result that a scenario can recognise as coming from
// Resolver.
char gFound = 0;

void* Resolver(const char* name) {
    ++gResolved;
    // Absent in every scenario, not just the optional one, so no case here depends on this name
    // being found.
    if (std::strcmp(name, "glVertexAttribDivisorARB") == 0) return nullptr;
    if (gMissing != nullptr && std::strcmp(name, gMissing) == 0) return nullptr;
    return &gFound;
}

void Placeholder() {}

// On success *next receives Placeholder, so the caller never holds a null next function; on
// refusal *next is left as it was.
bool Hooker(const char* module, const char* name, const void*, void** next) {
    gHooked.push_back(std::string(module != nullptr ? module : "-") + ":" + name);
    if (gRefused != nullptr && std::strcmp(name, gRefused) == 0) return false;
    *next = reinterpret_cast<void*>(&Placeholder);
    return true;
}

void Say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    // Flushed per line so that the steps already reported still reach the reader if a later one
    // crashes the process.
    std::fflush(stdout);
}

std::string State() {
    return "setup=" + std::to_string(OGLHook::SetupCompleted ? 1 : 0) +
           " hooking=" + std::to_string(gHookingInitialized ? 1 : 0);
}

// Shared by both counted functions, so the printed total does not tell which entry forwarded.
int gNextCalls = 0;
void CountedSwap(Vel::Platform::Glx::Display*, Vel::Platform::Glx::GLXDrawable) { ++gNextCalls; }
void CountedFlush() { ++gNextCalls; }

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    const std::string scenario = argv[1];
    auto* logger = new ZelLogger("Zel");
    logger->enableLogging(true);
    ZelLogger::setInstance(logger);
    logger->startAsyncMode();
    ZelApplication::setLogSwitch([] { return true; });
    // Both replacements must be in place before a scenario makes its first TryHook call, or the
    // counters above would miss it.
    OGLHook::SetResolverForTests(&Resolver);
    OGLHook::SetHookerForTests(&Hooker);

    if (scenario == "api") {
        ZelApplication::createInstance(TelemetryRenderer::Metal, nullptr, nullptr);
        const bool other = OGLHook::TryHook();
        // Deleted before the flag is raised, so the second attempt is judged by the API flag alone
        // and not by the Metal application.
        ZelApplication::deleteInstance();
        gIsZelAPIInUse = true;
        // The counters are not reset between the two attempts, so resolved and hooked in the line
        // below are totals over both.
        const bool flag = OGLHook::TryHookUnlessAPIMode();
        Say("other=" + std::to_string(other) + " flag=" + std::to_string(flag) +
            " resolved=" + std::to_string(gResolved) + " hooked=" + std::to_string(gHooked.size()) + " " + State());
    } else if (scenario == "optional") {
        const bool first = OGLHook::TryHook();
        const bool divisor = OGLHook::ResolvedForTests("glVertexAttribDivisorARB") != nullptr;
        const bool texture = OGLHook::ResolvedForTests("glActiveTexture") == &gFound;
        std::string order;
        for (const std::string& name : gHooked) order += " " + name;
        Say("first=" + std::to_string(first) + " divisor=" + std::to_string(divisor) +
            " texture=" + std::to_string(texture) + " " + State());
        Say("hooked" + order);
        // Baselines for the second attempt: the next line prints differences, so a repeat that
        // looks up and hooks nothing gives more=0 resolved=0.
        const size_t hooked = gHooked.size();
        const int resolved = gResolved;
        const bool second = OGLInit(nullptr);
        Say("second=" + std::to_string(second) + " more=" + std::to_string(gHooked.size() - hooked) +
            " resolved=" + std::to_string(gResolved - resolved));
    } else if (scenario == "missing") {
        gMissing = "glActiveTexture";
        const bool first = OGLHook::TryHook();
        Say("first=" + std::to_string(first) + " resolved=" + std::to_string(gResolved) +
            " hooked=" + std::to_string(gHooked.size()) + " " + State());
        // Resolver reads this pointer on each lookup, so clearing it is enough for the same name
        // to be found on the next attempt. The first result is printed before this, while the
        // counters still cover one attempt.
        gMissing = nullptr;
        const bool later = OGLHook::TryHook();
        Say("later=" + std::to_string(later) + " " + State());
    } else if (scenario == "essential") {
        // Stays set for both attempts, so the OGLInit call below would meet the same refusal if it
        // tried to hook again.
        gRefused = "glFlush";
        const bool first = OGLHook::TryHook();
        Say("first=" + std::to_string(first) + " " + State());
        const bool second = OGLInit(nullptr);
        Say("second=" + std::to_string(second) + " " + State());
    } else if (scenario == "entries") {
        const bool installed = OGLHook::TryHook();
        OGLHook::GlxSwapBuffersEntry(&CountedSwap, nullptr, 0);
        OGLHook::GlFlushEntry(&CountedFlush);
        // With a null next function there is nothing to count. If the two calls above each forward
        // once, forwarded stays at 2, and reaching the print shows that the null calls returned.
        OGLHook::GlxSwapBuffersEntry(nullptr, nullptr, 0);
        OGLHook::GlFlushEntry(nullptr);
        const unsigned none = OGLHook::EglSwapBuffersEntry(nullptr, nullptr, nullptr);
        Say("installed=" + std::to_string(installed) + " forwarded=" + std::to_string(gNextCalls) +
            " app=" + std::to_string(ZelApplication::instance() != nullptr) +
            " drawable-used=" + std::to_string(OGLHook::flushDrawableUsed ? 1 : 0) + " none=" + std::to_string(none));
    } else {
        // An unknown scenario exits with the same code as a wrong number of arguments.
        return 2;
    }
    ZelLogger::setInstance(nullptr);
    return 0;
}
