/*
 * Checks what QML documents can do with the registered types, and how init() behaves when
 * registrations are refused. The fixture shares one registration per process and gives each test a
 * fresh engine, in which create() compiles a document given as text and keeps either its root
 * object or the error text. The refusal test runs in a child process, because locking a module
 * cannot be undone.
 */
#include <vel/foundation/testing/AssertRecorder.h>
#include <vel/services/qml/EventReflector.h>
#include <vel/services/qml/QmlMenu.h>
#include <vel/services/qml/QmlTypes.h>

#include <quarn/test/QtGuiApplication.h>
#include <quarn/test/TestKit.h>

#include <QObject>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <qqml.h>

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <memory>
#include <string>

namespace {

// Why a test with a QML engine skips under ThreadSanitizer.
constexpr const char kQmlLoaderThread[] =
        "QtQml's loader thread hands its allocations to this thread through locks it cannot see";

// QML's registry belongs to the process, not to an engine, so init() runs on the first call only.
void registerTypes() {
    static const bool registered = [] {
        vel::services::qml::init();
        return true;
    }();
    (void)registered;
}

class QmlTypes : public Quarn::Test::QtGuiTest {
protected:
    void SetUp() override {
        QUARN_SKIP_UNDER_THREAD_SANITIZER(kQmlLoaderThread);
        QtGuiTest::SetUp();
        registerTypes();
        engine = std::make_unique<QQmlEngine>();
    }
    void TearDown() override {
        // The root object goes before the engine that its bindings run in.
        object.reset();
        engine.reset();
    }

    // The document's root object; null with the errors in errors.
    QObject* create(const char* document) {
        QQmlComponent component(engine.get());
        component.setData(document, QUrl());
        // Replaces the root object of an earlier call, so a pointer returned before is no longer
        // valid. The new object outlives the local component.
        object.reset(component.create());
        errors = component.errorString().toStdString();
        return object.get();
    }

    std::unique_ptr<QQmlEngine> engine;
    std::unique_ptr<QObject> object;
    std::string errors;
};

// Pins names and numbers together. None of the expected values is 0, which an int property would
// keep if its binding did not find the enumerator.
TEST_F(QmlTypes, TheEnumerationsReadInQml) {
    QObject* root = create(R"(import QtQml 2.15
import QmlBridgedEnums 1.0
import QmlCoreBridgedEnums 1.0
import QmlMenuEnum 1.0
QtObject {
    property int externalWebView: BridgedEnums.ExternalWebView
    property int failed: CoreBridgedEnums.Failed
    property int attributions: MenuActions.ATTRIBUTIONS
    property int last: MenuActions.DEBUG_UNINSTALL_COM_SERVER
    property int spaTamberView: BridgedEnums.SpaTamberView
    property int redo: CoreBridgedEnums.Redo
}
)");
    ASSERT_NE(root, nullptr) << errors;
    EXPECT_EQ(root->property("externalWebView").toInt(), 2);
    EXPECT_EQ(root->property("failed").toInt(), 3);
    EXPECT_EQ(root->property("attributions").toInt(), 40);
    EXPECT_EQ(root->property("last").toInt(), 229);
    EXPECT_EQ(root->property("spaTamberView").toInt(), 6);
    EXPECT_EQ(root->property("redo").toInt(), 5);
}

// The error text is checked too: a document that failed for another reason, such as an unknown
// module, would also give null.
TEST_F(QmlTypes, OnlyTheScrimCanBeCreated) {
    const struct {
        const char* document;
    } uncreatable[] = {
            {"import QmlMenuEnum 1.0\nMenuActions {}\n"},
            {"import QmlBridgedEnums 1.0\nBridgedEnums {}\n"},
            {"import QmlCoreBridgedEnums 1.0\nCoreBridgedEnums {}\n"},
    };
    for (const auto& c : uncreatable) {
        EXPECT_EQ(create(c.document), nullptr) << c.document;
        EXPECT_NE(errors.find("Error: only enums"), std::string::npos) << errors;
    }
    // Created without a window, the overlay is complete but has no host, so no native scrim is
    // made.
    EXPECT_NE(create("import NativeScrimOverlay 1.0\nNativeScrimOverlay {}\n"), nullptr) << errors;
}

// The signal's default argument is filled in on the C++ side, so the QML handler gets a real false
// rather than undefined.
TEST_F(QmlTypes, EndResizeWithoutAnArgumentIsNoForcedResize) {
    vel::services::qml::EventReflector reflector;
    engine->rootContext()->setContextProperty("eventReflector", &reflector);
    QObject* root = create(R"(import QtQml 2.15
QtObject {
    property string seen: ""
    property Connections reflected: Connections {
        target: eventReflector
        function onEndResize(forceResize) { seen += forceResize ? "t" : "f" }
    }
}
)");
    ASSERT_NE(root, nullptr) << errors;
    emit reflector.endResize();
    emit reflector.endResize(true);
    emit reflector.endResize(false);
    // One letter for each emit: f for the default, t for true, f for the explicit false.
    EXPECT_EQ(root->property("seen").toString().toStdString(), "ftf");
}

TEST(QmlTypesRegistration, InOrderAndEachFailureIsReportedWhileTheRestGoesOn) {
    // The registrations are process-wide: the refused ones are tried in a child of their own.
    const int status = Quarn::Test::RunInChild([] {
        vel::foundation::testing::AssertRecorder asserts;
        // A type QML cannot create any more enters none of the three modules once they are locked.
        for (const char* module : {"QmlBridgedEnums", "QmlCoreBridgedEnums", "QmlMenuEnum"}) {
            // The placeholder makes the module known, as qmlProtectModule can lock only a module
            // that already exists.
            qmlRegisterUncreatableType<QObject>(module, 1, 0, "Placeholder", "locked");
            if (!qmlProtectModule(module, 1)) return 10;
        }
        vel::services::qml::init();
        // The scrim's own module was not locked, so its registration must have succeeded.
        if (qmlTypeId("NativeScrimOverlay", 1, 0, "NativeScrimOverlay") == -1) return 11;
        const auto reports = asserts.reports();
        const char* const expected[] = {
                "The call [qmlRegisterUncreatableMetaObject] failed for bridgedEnums::staticMetaObject",
                "The call [qmlRegisterUncreatableMetaObject] failed for coreBridgedEnums::staticMetaObject",
                "The call [qmlRegisterUncreatableType] failed for QmlMenu",
        };
        // The exit code tells the parent which step failed: 10 for the locking, 11 for the scrim,
        // 12 for the number of reports, 13 to 15 for a report's content. Exactly three reports, in
        // order, show that init() went on after each failure.
        if (reports.size() != 3) return 12;
        for (size_t i = 0; i < 3; ++i) {
            if (reports[i].level != vel::foundation::AssertLevel::Fatal) return 13;
            if (reports[i].condition != "qmlTypeId != -1" || reports[i].function != "init") return 14;
            if (reports[i].message != expected[i]) return 15;
        }
        return 0;
    });
    // False if a signal ended the child, in which case the status holds no exit code.
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);

    registerTypes();
    const int scrim = qmlTypeId("NativeScrimOverlay", 1, 0, "NativeScrimOverlay");
    const int bridged = qmlTypeId("QmlBridgedEnums", 1, 0, "BridgedEnums");
    const int core = qmlTypeId("QmlCoreBridgedEnums", 1, 0, "CoreBridgedEnums");
    const int menu = qmlTypeId("QmlMenuEnum", 1, 0, "MenuActions");
    EXPECT_NE(scrim, -1);
    // As scrim is not -1, this rising chain also proves that the other three types are registered.
    EXPECT_LT(scrim, bridged);
    EXPECT_LT(bridged, core);
    EXPECT_LT(core, menu);
}

}  // namespace
