// The main() of the native check programs: doctest runs the cases its options
// select (ctest runs each case in a process of its own), and the check's sizes
// (`--cells 200000`) come from the same command line.
#define DOCTEST_CONFIG_IMPLEMENT
#include <atomic>
#include <cstdio>

#include "check_support.h"
#include "native_check.h"

namespace {

int command_count = 0;
char** command_words = nullptr;

constexpr int kShown = 20;
std::atomic<int> mismatches{0};

// Whether a run (not a listing) ended having chosen no case: a name that
// matches nothing, which would otherwise pass.
bool chose_none = false;

// Counts each case's mismatches afresh and, at its end, says how many were
// not shown.
class MismatchCount : public doctest::IReporter {
public:
    explicit MismatchCount(const doctest::ContextOptions&) {}
    void report_query(const doctest::QueryData&) override {}
    void test_run_start() override {}
    void test_run_end(const doctest::TestRunStats& stats) override {
        chose_none = stats.numTestCasesPassingFilters == 0;
    }
    void test_case_start(const doctest::TestCaseData&) override { mismatches = 0; }
    void test_case_reenter(const doctest::TestCaseData&) override {}
    void test_case_end(const doctest::CurrentTestCaseStats&) override {
        if (mismatches > kShown)
            std::printf("%d mismatches, the first %d shown\n", mismatches.load(), kShown);
    }
    void test_case_exception(const doctest::TestCaseException&) override {}
    void subcase_start(const doctest::SubcaseSignature&) override {}
    void subcase_end() override {}
    void log_assert(const doctest::AssertData&) override {}
    void log_message(const doctest::MessageData&) override {}
    void test_case_skipped(const doctest::TestCaseData&) override {}
};

}  // namespace

DOCTEST_REGISTER_LISTENER("mismatch_count", 1, MismatchCount);

namespace varnel_check {

long option(const char* name, long fallback) {
    return argument(command_count, command_words, name, fallback);
}

void report(const std::string& what) {
    if (++mismatches <= kShown) DOCTEST_FAIL_CHECK(what);
}

}  // namespace varnel_check

int main(int argc, char** argv) {
    command_count = argc;
    command_words = argv;
    doctest::Context context(argc, argv);
    const int status = context.run();
    if (status == 0 && chose_none && !context.shouldExit()) {
        std::fprintf(stderr, "no test case matches the options given\n");
        return 1;
    }
    return status;
}
