#include <vel/foundation/testing/AssertRecorder.h>
#include <vel/services/qtUtils/DeleteLater.h>
#include <vel/services/qtUtils/QSharedPtr.h>

#include <QCoreApplication>
#include <QObject>
#include <QPointer>

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>

namespace {

using vel::foundation::AssertLevel;
using vel::foundation::testing::AssertRecorder;
using vel::services::qtUtils::DeleteLater;
using vel::services::qtUtils::QSharedPtr;

class SharedQtObjects : public ::testing::Test {
protected:
    AssertRecorder asserts;
    int argc = 1;
    char name[8] = "tests";
    char* argv[2] = {name, nullptr};
};

TEST_F(SharedQtObjects, AnEmptyPointerReportsAndThrowsOnAccess) {
    const QSharedPtr<std::string> empty;
    EXPECT_FALSE(empty);
    EXPECT_EQ(empty.get(), nullptr);
    try {
        (void)empty->size();
        FAIL() << "no throw";
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "Invalid value");
    }
    EXPECT_THROW((void)*empty, std::logic_error);
    const auto reports = asserts.reports();
    ASSERT_EQ(reports.size(), 2u);
    for (const auto& report : reports) {
        EXPECT_EQ(report.level, AssertLevel::Error);
        EXPECT_EQ(report.condition, "kUnconditionalAssert");
        EXPECT_EQ(report.function, "checkValue");
        EXPECT_EQ(report.message, "Invalid value");
    }

    asserts.clear();
    QSharedPtr<std::string> held(new std::string("text"));
    const QSharedPtr<std::string> copy = held;
    EXPECT_EQ(copy.use_count(), 2);
    EXPECT_EQ(copy->size(), 4u);
    held.reset();
    EXPECT_EQ(*copy, "text");
    EXPECT_TRUE(asserts.reports().empty());
}

TEST_F(SharedQtObjects, TheLastOwnerHandsTheObjectToTheEventLoop) {
    QCoreApplication app(argc, argv);
    QPointer<QObject> watched;
    {
        QSharedPtr<QObject> shared(new QObject, DeleteLater());
        watched = shared.get();
        const QSharedPtr<QObject> other = shared;
    }
    ASSERT_FALSE(watched.isNull()) << "not deleted on the spot";
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(watched.isNull());
    EXPECT_TRUE(asserts.reports().empty());

    DeleteLater()(nullptr);
    const auto reports = asserts.reports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].level, AssertLevel::Warning);
    EXPECT_EQ(reports[0].condition, "object");
    EXPECT_EQ(reports[0].function, "operator()");
    EXPECT_EQ(reports[0].message, "deleteLater called with null object");
}

}  // namespace
