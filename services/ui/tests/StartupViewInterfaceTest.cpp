/*
 * Checks the QObject that carries start-up state to QML: its meta-object layout, its defaults,
 * when its setters signal, and how its invokables reach native subscribers. A separate table test
 * covers the string ids for update error codes. The signal tests attach a log to the object, write
 * through a setter or a property, then drain the log, so an expectation covers the writes since
 * the last drain. The event tests need the work queue system running before they add a subscriber;
 * the fixture starts it before the test body and ends it once the body's local objects are gone.
 */
#include <vel/foundation/concurrency/WorkQueue.h>
#include <vel/foundation/event/Lifetime.h>
#include <vel/foundation/testing/TestWorkQueues.h>
#include <vel/services/ui/ErrorModalStringIds.h>
#include <vel/services/ui/StartupViewInterface.h>

#include <QMetaEnum>
#include <QMetaMethod>
#include <QMetaObject>
#include <QMetaProperty>
#include <QString>
#include <QVariant>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <utility>
#include <string>
#include <vector>

namespace {

using vel::foundation::WorkItem;
using vel::foundation::WorkQueueHandle;
using vel::services::ui::StartupViewInterface;
using Status = StartupViewInterface::UserAcknowledgementStatus;

// Every change signal of the interface, by name, in the order emitted.
class SignalLog {
public:
    // The handlers capture this log's address and have no context object, so they stay connected
    // until face is destroyed, not until the log is. The log must therefore outlive the last
    // emission, and it cannot be moved elsewhere while connected.
    explicit SignalLog(StartupViewInterface& face) {
        // Builds a slot that records one name. A functor connected without a context object runs
        // directly inside the emission, so the entry is there by the time the setter returns and
        // no event loop is needed.
        auto on = [this](const char* name) { return [this, name] { mSeen.push_back(name); }; };
        QObject::connect(&face, &StartupViewInterface::stageChanged, on("stageChanged"));
        QObject::connect(&face, &StartupViewInterface::progressNumeratorChanged, on("progressNumeratorChanged"));
        QObject::connect(&face, &StartupViewInterface::progressDenominatorChanged, on("progressDenominatorChanged"));
        QObject::connect(&face, &StartupViewInterface::leftButtonTextChanged, on("leftButtonTextChanged"));
        QObject::connect(&face, &StartupViewInterface::rightButtonTextChanged, on("rightButtonTextChanged"));
        QObject::connect(&face, &StartupViewInterface::notificationTitleStrIdChanged,
                         on("notificationTitleStrIdChanged"));
        QObject::connect(&face, &StartupViewInterface::notificationBodyStrIdChanged,
                         on("notificationBodyStrIdChanged"));
        QObject::connect(&face, &StartupViewInterface::closeClicked, on("closeClicked"));
        QObject::connect(&face, &StartupViewInterface::debugFlagsChanged, on("debugFlagsChanged"));
        QObject::connect(&face, &StartupViewInterface::debugValuesChanged, on("debugValuesChanged"));
    }

    // Hands over the names gathered so far and leaves the log empty, so the next check starts
    // afresh.
    std::vector<std::string> take() { return std::exchange(mSeen, {}); }

private:
    std::vector<std::string> mSeen;
};

// Positions are compared as well as names, because the meta-object is indexed by declaration
// order. A property or signal inserted in the middle fails here even if the others are unchanged.
TEST(StartupViewInterface, QmlSeesNinePropertiesTenSignalsAndTwoInvokablesInOrder) {
    const QMetaObject& meta = StartupViewInterface::staticMetaObject;
    const struct {
        const char* name;
        const char* type;
        bool writable;
        const char* notify;
    } properties[] = {
            {"stage", "QString", true, "stageChanged"},
            {"progressNumerator", "int", true, "progressNumeratorChanged"},
            {"progressDenominator", "int", true, "progressDenominatorChanged"},
            {"leftButtonText", "QString", true, "leftButtonTextChanged"},
            {"rightButtonText", "QString", true, "rightButtonTextChanged"},
            {"notificationTitleStrId", "QString", false, "notificationTitleStrIdChanged"},
            {"notificationBodyStrId", "QString", false, "notificationBodyStrIdChanged"},
            {"debugFlags", "uint", true, "debugFlagsChanged"},
            {"debugValues", "QVariantList", false, "debugValuesChanged"},
    };
    // The offset skips what QObject itself declares, such as objectName. The count must be fatal,
    // since the loop below indexes both the meta-object and the nine-row table.
    ASSERT_EQ(meta.propertyCount() - meta.propertyOffset(), 9);
    for (int i = 0; i < 9; ++i) {
        const QMetaProperty property = meta.property(meta.propertyOffset() + i);
        SCOPED_TRACE(properties[i].name);
        EXPECT_STREQ(property.name(), properties[i].name);
        EXPECT_STREQ(property.typeName(), properties[i].type);
        EXPECT_EQ(property.isWritable(), properties[i].writable);
        EXPECT_EQ(property.notifySignal().name().toStdString(), properties[i].notify);
    }

    std::vector<std::string> methods;
    // Starting at the offset leaves out QObject's own methods, such as deleteLater(). The
    // meta-object lists signals ahead of invokables, which is why the last two entries expected
    // are the invokables.
    for (int i = meta.methodOffset(); i < meta.methodCount(); ++i) {
        methods.push_back(meta.method(i).methodSignature().toStdString());
    }
    // Signatures are in Qt's normalised form: a parameter declared as const QString& also reads as
    // QString here. The enum keeps its full scope, and a string-based call must name the type in
    // the same way.
    const std::vector<std::string> expected = {
            "stageChanged()",
            "progressNumeratorChanged()",
            "progressDenominatorChanged()",
            "leftButtonTextChanged()",
            "rightButtonTextChanged()",
            "notificationTitleStrIdChanged()",
            "notificationBodyStrIdChanged()",
            "closeClicked()",
            "debugFlagsChanged()",
            "debugValuesChanged()",
            "userAcknowledged(vel::services::ui::StartupViewInterface::UserAcknowledgementStatus)",
            "inspectSplashScreen(QString)",
    };
    EXPECT_EQ(methods, expected);
    // The ten signals take positions 0 to 9, so position 10 is userAcknowledged. It must be a
    // plain invokable, neither a signal nor a slot.
    EXPECT_EQ(meta.method(meta.methodOffset() + 10).methodType(), QMetaMethod::Method);

    const QMetaEnum statuses = meta.enumerator(meta.indexOfEnumerator("UserAcknowledgementStatus"));
    ASSERT_TRUE(statuses.isValid());
    EXPECT_TRUE(statuses.isScoped());
    // The numbers are pinned along with the names: reordering the enumerators would keep the keys
    // but change what a numeric value means.
    EXPECT_EQ(statuses.keyToValue("UserHasNotAcknowledged"), 0);
    EXPECT_EQ(statuses.keyToValue("UserAcknowledged"), 1);
    EXPECT_EQ(statuses.keyToValue("UserPressedLeft"), 2);
    EXPECT_EQ(statuses.keyToValue("UserPressedRight"), 3);
}

// The denominator is the one default that is neither zero nor empty, so the first progress
// fraction is 0 / 100 and not 0 / 0. It is read through the getter and through the property, to
// show that both reach the same value.
TEST(StartupViewInterface, StartsEmptyWithADenominatorOfAHundred) {
    StartupViewInterface face;
    EXPECT_EQ(face.progressDenominator(), 100);
    EXPECT_EQ(face.property("progressDenominator").toInt(), 100);
    EXPECT_EQ(face.progressNumerator(), 0);
    EXPECT_TRUE(face.stage().isEmpty());
    EXPECT_TRUE(face.leftButtonText().isEmpty());
    EXPECT_TRUE(face.rightButtonText().isEmpty());
    EXPECT_TRUE(face.notificationTitleStrId().isEmpty());
    EXPECT_TRUE(face.notificationBodyStrId().isEmpty());
    EXPECT_EQ(face.debugFlags(), 0u);
    EXPECT_TRUE(face.debugValues().isEmpty());
}

TEST(StartupViewInterface, SettersSignalOnlyOnChange) {
    StartupViewInterface face;
    SignalLog log(face);
    // Each row holds a write that differs from the current value and the same write again. The
    // values must differ from the defaults: setting the denominator to 7 signals because it starts
    // at 100, while a row that set 100 would fail at its first step.
    const struct {
        const char* signal;
        std::function<void()> change;
        std::function<void()> same;
    } cases[] = {
            {"stageChanged", [&] { face.setStage("Downloading"); }, [&] { face.setStage("Downloading"); }},
            {"progressNumeratorChanged", [&] { face.setProgressNumerator(5); }, [&] { face.setProgressNumerator(5); }},
            {"progressDenominatorChanged", [&] { face.setProgressDenominator(7); },
             [&] { face.setProgressDenominator(7); }},
            {"leftButtonTextChanged", [&] { face.setLeftButtonText("Later"); },
             [&] { face.setLeftButtonText("Later"); }},
            {"rightButtonTextChanged", [&] { face.setRightButtonText("Now"); },
             [&] { face.setRightButtonText("Now"); }},
            {"debugFlagsChanged", [&] { face.setDebugFlags(3); }, [&] { face.setDebugFlags(3); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.signal);
        c.change();
        // The whole log is compared, so this also shows that no other signal went out with the
        // expected one.
        EXPECT_EQ(log.take(), std::vector<std::string>{c.signal});
        c.same();
        EXPECT_TRUE(log.take().empty());
    }
    EXPECT_EQ(face.stage(), "Downloading");
    EXPECT_EQ(face.progressDenominator(), 7);
    EXPECT_EQ(face.debugFlags(), 3u);

    // QML's writes go through the same setters.
    EXPECT_TRUE(face.setProperty("stage", QStringLiteral("Downloading")));
    // setProperty() returned true although nothing changed: its result tells that the write was
    // accepted, not that the value is new. The silence shows that the setter's comparison was
    // applied.
    EXPECT_TRUE(log.take().empty());
    EXPECT_TRUE(face.setProperty("stage", QStringLiteral("Installing")));
    EXPECT_EQ(log.take(), std::vector<std::string>{"stageChanged"});
    // A property without a write accessor makes setProperty() return false. The ids change through
    // setNotification(), which sets both together.
    EXPECT_FALSE(face.setProperty("notificationTitleStrId", QStringLiteral("x"))) << "read only";
    EXPECT_TRUE(face.notificationTitleStrId().isEmpty());
}

// One call sets both ids, yet each is compared by itself. Going from TITLE/BODY to
// TITLE/OTHER_BODY signals the body alone, and changing just the title next signals the title
// alone.
TEST(StartupViewInterface, NotificationsSignalTitleThenBodyEachOnlyWhenChanged) {
    StartupViewInterface face;
    SignalLog log(face);
    face.setNotification("TITLE", "BODY");
    EXPECT_EQ(log.take(), (std::vector<std::string>{"notificationTitleStrIdChanged", "notificationBodyStrIdChanged"}));
    face.setNotification("TITLE", "OTHER_BODY");
    EXPECT_EQ(log.take(), std::vector<std::string>{"notificationBodyStrIdChanged"});
    face.setNotification("OTHER_TITLE", "OTHER_BODY");
    EXPECT_EQ(log.take(), std::vector<std::string>{"notificationTitleStrIdChanged"});
    face.setNotification("OTHER_TITLE", "OTHER_BODY");
    EXPECT_TRUE(log.take().empty());
    EXPECT_EQ(face.notificationTitleStrId(), "OTHER_TITLE");
    EXPECT_EQ(face.notificationBodyStrId(), "OTHER_BODY");
}

TEST(StartupViewInterface, DebugValuesCompareElementByElement) {
    StartupViewInterface face;
    SignalLog log(face);
    // The list mixes an int, a string and a double, so the comparison has to work on the variants'
    // values and not on one element type.
    face.setDebugValues({1, QStringLiteral("two"), 3.5});
    EXPECT_EQ(log.take(), std::vector<std::string>{"debugValuesChanged"});
    face.setDebugValues({1, QStringLiteral("two"), 3.5});
    EXPECT_TRUE(log.take().empty()) << "equal element by element";
    // The added element is an invalid QVariant, which still counts: the length goes from 3 to 4,
    // and that is a change even though the first three elements are equal.
    face.setDebugValues({1, QStringLiteral("two"), 3.5, QVariant()});
    EXPECT_EQ(log.take(), std::vector<std::string>{"debugValuesChanged"}) << "another length";
    face.setDebugValues({1, QStringLiteral("TWO"), 3.5, QVariant()});
    EXPECT_EQ(log.take(), std::vector<std::string>{"debugValuesChanged"}) << "one element differs";
    // Clearing a filled list is a change; clearing it again is not.
    face.setDebugValues({});
    EXPECT_EQ(log.take(), std::vector<std::string>{"debugValuesChanged"});
    face.setDebugValues({});
    EXPECT_TRUE(log.take().empty());
    EXPECT_TRUE(face.debugValues().isEmpty());
}

// The subscriber's queue has no thread: the test runs what reached it.
class StartupViewEvents : public ::testing::Test {
protected:
    // "subscriber" gets an empty handler, so its items wait until a test pops them. "inline"
    // executes an item as soon as it is handed over.
    void SetUp() override {
        vel::foundation::testing::initWorkQueueSystemForTests(
                {{"subscriber", {}}, {"inline", [](WorkItem&& item) { item.execute(); }}}, "inline");
    }
    void TearDown() override { vel::foundation::termWorkQueueSystem(); }

    // Pops until the queue is empty, so items posted by a running item are run and counted too.
    // The count tells how many items arrived, even when an item ends up calling no one.
    static size_t runSubscriberQueue() {
        size_t ran = 0;
        WorkItem item;
        while (WorkQueueHandle("subscriber").tryPop(item)) {
            item.execute();
            ++ran;
        }
        return ran;
    }
};

TEST_F(StartupViewEvents, TheInvokablesPostToTheSubscribersQueueAndReturnAtOnce) {
    StartupViewInterface face;
    auto lifetime = std::make_unique<vel::foundation::Lifetime>();
    std::vector<Status> statuses;
    std::vector<std::string> inspected;
    // The callbacks write to locals by reference, so their items have to be run before this test
    // returns.
    face.mUserAcknowledgedEvent.add(
            WorkQueueHandle("subscriber"), *lifetime, [&](Status status) { statuses.push_back(status); },
            VEL_SOURCE_LOCATION);
    face.mInspectSplashScreenEvent.add(
            WorkQueueHandle("subscriber"), *lifetime, [&](const std::string& value) { inspected.push_back(value); },
            VEL_SOURCE_LOCATION);

    // As QML calls them.
    ASSERT_TRUE(QMetaObject::invokeMethod(
            &face, "userAcknowledged",
            Q_ARG(vel::services::ui::StartupViewInterface::UserAcknowledgementStatus, Status::UserPressedLeft)));
    // The text is three characters but five UTF-8 bytes. The same five bytes must arrive in the
    // std::string; a conversion to Latin-1 would give three.
    ASSERT_TRUE(QMetaObject::invokeMethod(&face, "inspectSplashScreen",
                                          Q_ARG(QString, QString::fromUtf8("\xc3\xa9t\xc3\xa9"))));
    EXPECT_TRUE(statuses.empty()) << "posted, not run";
    EXPECT_TRUE(inspected.empty());
    EXPECT_EQ(runSubscriberQueue(), 2u);
    EXPECT_EQ(statuses, std::vector<Status>{Status::UserPressedLeft});
    EXPECT_EQ(static_cast<int>(statuses[0]), 2);
    EXPECT_EQ(inspected, std::vector<std::string>{"\xc3\xa9t\xc3\xa9"});

    // A subscriber whose lifetime ended hears nothing.
    face.userAcknowledged(Status::UserPressedRight);
    // The order matters: the item is queued before the lifetime ends. It is still popped, hence
    // the count of 1, but the callback is not called and statuses keeps its single entry. The
    // lifetime is thus honoured when the item runs, not just when it is posted.
    lifetime.reset();
    EXPECT_EQ(runSubscriberQueue(), 1u);
    EXPECT_EQ(statuses.size(), 1u);
}

// Codes 1 to 13 have at least one text: code 1 has a body and no title, codes 5 to 12 a title and
// no body, and 3 and 13 share a title. Code 0 and the values just outside the range, -1 and 14,
// give two empty strings, so a caller has to cope with either part being empty.
TEST(ErrorModalStringIds, EachUpdateErrorCodeHasItsTexts) {
    const struct {
        int code;
        const char* title;
        const char* body;
    } cases[] = {
            {0, "", ""},
            {1, "", "ERROR_MODAL_BACKGROUND-SERVICES_MANUALLY-DISABLED_BODY"},
            {2, "ERROR_LAUNCHER_SPLASH-SCREEN_FAILED_TITLE", "ERROR_LAUNCHER_SPLASH-SCREEN_FAILED_BODY"},
            {3, "ERROR_MODAL_BACKGROUND-SERVICES_CRASH_TITLE", "ERROR_MODAL_BACKGROUND-SERVICES_CRASH_BODY"},
            {4, "ERROR_MODAL_FAILED-UPDATE_TITLE", "ERROR_MODAL_FAILED-UPDATE_BODY"},
            {5, "update_flow_download_failed", ""},
            {6, "update_flow_staging_failed", ""},
            {7, "update_flow_destaging_failed", ""},
            {8, "update_flow_launcher_failed_update", ""},
            {9, "update_flow_launcher_failed_unexpectedly", ""},
            {10, "update_flow_launcher_ipc_failed", ""},
            {11, "update_flow_insufficient_disk_space", ""},
            {12, "ERROR_UPDATE-FLOW_BACKGROUND-SERVICE-FAIL", ""},
            {13, "ERROR_MODAL_BACKGROUND-SERVICES_CRASH_TITLE", "ERROR_UPDATE-FLOW_STANDALONE-UPDATER_BODY"},
            {14, "", ""},
            {-1, "", ""},
    };
    for (const auto& c : cases) {
        const auto ids = vel::services::ui::getErrorModalStringIds(c.code);
        EXPECT_EQ(ids.titleStringId, c.title) << c.code;
        EXPECT_EQ(ids.bodyStringId, c.body) << c.code;
    }
}

}  // namespace
