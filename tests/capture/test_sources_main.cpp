// The test runner of this folder. Weak, so that a main.cpp added to the
// folder later takes its place instead of clashing with it.
#include <gtest/gtest.h>

__attribute__((weak)) int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
