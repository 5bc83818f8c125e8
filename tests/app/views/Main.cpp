/*
 * Runs every test inside one QApplication, destroyed before endTestRun receives the folder
 * beginTestRun returned.
 */
#include <gtest/gtest.h>

#include <QApplication>

#include "../support/AppTestMain.h"

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    const std::string folder = apptest::beginTestRun();
    int rc;
    {
        QApplication app(argc, argv);
        rc = RUN_ALL_TESTS();
    }
    apptest::endTestRun(folder);
    return rc;
}
