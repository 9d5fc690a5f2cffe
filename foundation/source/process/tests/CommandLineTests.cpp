#include <vel/foundation/process/ProcessUtils.h>

#include <gtest/gtest.h>

#include <pthread.h>
#include <random>
#include <regex>

namespace {

namespace process = vel::foundation::process;

const char* const kPattern =
        "(?=^.{0,2048}$)^(((^-{1,2}(?!-))|( -{1,2}(?!-))|(^\\/)|( \\/)|(^\\+)|( \\+))([A-Za-z0-9-_.]+)([ "
        "=:]([A-Za-z0-9-_+.,"
        "]+))? ?)*$";

struct Case {
    std::string line;
    bool valid;
};

std::vector<Case> cases() {
    std::string longest;
    while (longest.size() < 2048) longest += longest.empty() ? "-a" : " -a";
    longest.resize(2048);
    if (longest.back() == ' ' || longest.back() == '-') longest.back() = 'b';
    return {
            {"", true},           {"-a --bb /c +d -e=1 --f:x,y +g h.i /j-k_l.m", true},
            {"-a  -b", true},     {" -a", true},
            {"/-x", true},        {"-a ", true},
            {"---a", false},      {"-a ---b", true},  // "---b" is the value of -a
            {"-a=x ---b", false}, {"-a;b", false},
            {"-a\n-b", false},    {"-a\r", false},
            {"a", false},         {"-a=", false},
            {"-a==b", false},     {"- a", false},
            {longest, true},      {longest + "c", false},
    };
}

TEST(CommandLine, TableOnASmallStack) {
    const auto table = cases();
    ASSERT_EQ(table[table.size() - 2].line.size(), 2048u);
    // 256 KiB: the matcher must not recurse per character.
    struct Job {
        const std::vector<Case>* table;
        std::vector<bool> results;
    } job{&table, {}};
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, 256 * 1024);
    pthread_t thread;
    ASSERT_EQ(pthread_create(
                      &thread, &attributes,
                      [](void* arg) -> void* {
                          auto* j = static_cast<Job*>(arg);
                          for (const Case& c : *j->table) j->results.push_back(process::isValidCommandLine(c.line));
                          return nullptr;
                      },
                      &job),
              0);
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attributes);
    for (size_t i = 0; i < table.size(); ++i) EXPECT_EQ(job.results[i], table[i].valid) << '"' << table[i].line << '"';
}

TEST(CommandLine, AgreesWithStdRegexOnShortLines) {
    const std::regex pattern(kPattern);
    for (const Case& c : cases()) {
        if (c.line.size() < 64) {
            EXPECT_EQ(std::regex_match(c.line, pattern), c.valid) << '"' << c.line << '"';
        }
    }
    const std::string alphabet = "-/+ =:a_.,;9\n";
    std::mt19937 random(48);
    for (int n = 0; n < 20000; ++n) {
        std::string line(random() % 12, ' ');
        for (char& ch : line) ch = alphabet[random() % alphabet.size()];
        ASSERT_EQ(process::isValidCommandLine(line), std::regex_match(line, pattern)) << '"' << line << '"';
    }
}

}  // namespace
