/*
 * Checks that the main-thread test follows the life of the QCoreApplication, and that resetting a
 * connection disconnects it and empties the optional.
 */
#include <vel/services/qtUtils/QtThreads.h>

#include <QCoreApplication>
#include <QObject>

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <thread>

namespace {

using vel::services::qtUtils::disconnectAndReset;
using vel::services::qtUtils::isQtMainThread;

TEST(QtThreads, TheMainThreadIsTheApplicationObjectsThread) {
    EXPECT_FALSE(isQtMainThread()) << "no application object yet";
    int argc = 1;
    char name[8] = "tests";
    char* argv[2] = {name, nullptr};
    auto app = std::make_unique<QCoreApplication>(argc, argv);
    EXPECT_TRUE(isQtMainThread());
    // Starts as true, so the false expected below can only have been written by the worker; join()
    // makes that write visible here.
    bool onWorker = true;
    std::thread([&] { onWorker = isQtMainThread(); }).join();
    EXPECT_FALSE(onWorker);
    // With the application object gone, the same thread no longer counts as the main one.
    app.reset();
    EXPECT_FALSE(isQtMainThread());
}

TEST(QtThreads, DisconnectAndResetEndsTheConnectionOnce) {
    QObject sender;
    int calls = 0;
    std::optional<QMetaObject::Connection> connection =
            QObject::connect(&sender, &QObject::objectNameChanged, [&calls] { ++calls; });
    sender.setObjectName("a");
    EXPECT_EQ(calls, 1);
    disconnectAndReset(connection);
    EXPECT_FALSE(connection.has_value());
    // The name really changes, so the signal is emitted again; calls staying at 1 shows the lambda
    // is disconnected.
    sender.setObjectName("b");
    EXPECT_EQ(calls, 1);
    disconnectAndReset(connection);  // empty: left alone
    EXPECT_FALSE(connection.has_value());
}

}  // namespace
