// The tests' main: every test runs in a fresh directory of its own, since a road writes
// its application and archive in the current directory.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

namespace {

class FreshDirectory : public ::testing::EmptyTestEventListener {
    void OnTestStart(const ::testing::TestInfo&) override {
        char pattern[] = "/tmp/kavro-test-XXXXXX";
        if (mkdtemp(pattern) == nullptr) std::abort();
        directory_ = pattern;
        previous_ = std::filesystem::current_path();
        std::filesystem::current_path(directory_);
    }
    void OnTestEnd(const ::testing::TestInfo&) override {
        std::filesystem::current_path(previous_);
        std::error_code ignored;
        std::filesystem::remove_all(directory_, ignored);
    }

    std::filesystem::path directory_, previous_;
};

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::UnitTest::GetInstance()->listeners().Append(new FreshDirectory);
    return RUN_ALL_TESTS();
}
