// The dialog tests run offscreen with one QApplication for the whole binary.
// Started with --hold-instance FILE idle|busy the binary is an instance
// holder instead (InstanceHolder.h), for the tests that need a holder of
// their own program file.
#include <gtest/gtest.h>

#include <QApplication>

#include <cstring>

#include "InstanceHolder.h"

int main(int argc, char** argv) {
    if (argc >= 2 && std::strcmp(argv[1], "--hold-instance") == 0) {
        bool busy = false;
        if (argc != 4 || !j45x::test::HolderStateArgument(argv[3], busy)) return 2;
        return j45x::test::HoldInstance(argv[2], busy);
    }
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
