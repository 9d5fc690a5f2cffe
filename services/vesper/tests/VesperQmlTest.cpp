/*
 * Checks how token sets and enumerations reach QML: a wrapper object per engine stands between
 * JavaScript and the one VesperContext, converts a set on a cache miss and keeps the result. The
 * first test counts the miss messages to learn when a conversion happens, the second uses a
 * wrapper that belongs to no engine, and the third compares both classes through their
 * meta-objects. No token file is swapped here, so the literal values expected are those of the
 * design system's own collection.
 */
#include "VesperTestSupport.h"

#include <vel/vesper/IconNames.h>
#include <vel/vesper/VesperContext.h>
#include <vel/vesper/VesperContextWrapper.h>

#include <quarn/test/QtMessages.h>

#include <QMetaMethod>
#include <QMetaProperty>
#include <QQmlEngine>
#include <qqml.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using namespace vel::vesper;
using Quarn::Test::QtMessageCapture;
using vespertest::createDocument;
using vespertest::testModule;
using vespertest::VesperTest;

// The miss messages serve as a conversion counter: a read served from the cache logs nothing.
constexpr const char kTokensMiss[] = "tokens(): cache miss, refreshed from VesperContext";
constexpr const char kDesktopMiss[] = "tokensDesktop(): cache miss, refreshed from VesperContext";

// Reads the design system three ways, and two token sets three times each.
constexpr const char kDocument[] = R"(
    property string family: VesperContext.tokens.textFamilyPrimary
    property int md: Size.MD
    property string mdName: Size.names[4]
    property int avatar: IconNames.AVATAR
    property int reads: {
        var n = 0;
        for (var i = 0; i < 3; ++i) {
            if (VesperContext.tokens.textFamilyData !== undefined) ++n;
            if (typeof VesperContext.tokensDesktop === "object") ++n;
        }
        return n;
    }
)";

TEST_F(VesperTest, QmlReadsTokensAndEnumerationsThroughOneWrapperPerEngine) {
    QUARN_SKIP_UNDER_THREAD_SANITIZER(vespertest::kQmlLoaderThread);
    VesperContext* context = VesperContext::instance();
    // Capturing starts once the context exists, so what its making might log stays out of the
    // checks below, which look at every message.
    QtMessageCapture log;
    // The engines are declared before the documents, so on leaving the test the documents are
    // destroyed while their engines still live.
    QQmlEngine first;
    QQmlEngine second;
    const std::unique_ptr<QObject> a(createDocument(first, kDocument));
    const std::unique_ptr<QObject> b(createDocument(second, kDocument));
    ASSERT_TRUE(a && b);

    for (QObject* document : {a.get(), b.get()}) {
        EXPECT_EQ(document->property("family").toString(),
                  "'DejaVu Sans', 'Microsoft YaHei', 'Microsoft JhengHei', 'PingFang SC', 'PingFang TC'");
        EXPECT_EQ(document->property("md").toInt(), 4);
        EXPECT_EQ(document->property("mdName").toString(), "MD");
        EXPECT_EQ(document->property("avatar").toInt(), 12);
        // Three passes with two successful checks each give 6.
        EXPECT_EQ(document->property("reads").toInt(), 6);
    }

    // Asking by type id gives the engine's own singleton, the same object the document's bindings
    // have read through.
    auto* wrapperA = first.singletonInstance<VesperContextWrapper*>(testModule().context);
    auto* wrapperB = second.singletonInstance<VesperContextWrapper*>(testModule().context);
    ASSERT_TRUE(wrapperA && wrapperB);
    EXPECT_NE(wrapperA, wrapperB);
    EXPECT_EQ(qmlEngine(wrapperA), &first);
    EXPECT_EQ(wrapperA->parent(), nullptr);
    EXPECT_NE(first.singletonInstance<QObject*>(testModule().size),
              second.singletonInstance<QObject*>(testModule().size));
    EXPECT_EQ(VesperContext::instance(), context);

    // Each engine converted each set it read once.
    EXPECT_EQ(log.count(kTokensMiss), 2u);
    EXPECT_EQ(log.count(kDesktopMiss), 2u);
    for (const auto& message : log.messages()) {
        EXPECT_EQ(message.type, QtDebugMsg) << message.text;
        EXPECT_EQ(message.category, "default") << message.text;
    }

    // Read from C++ too, the cache serves the same object.
    log.clear();
    const QJSValue tokens = wrapperA->tokens();
    // Strict equality of objects is identity, so this holds only if the second read returns the
    // very object of the first.
    EXPECT_TRUE(tokens.strictlyEquals(wrapperA->tokens()));
    EXPECT_EQ(tokens.property("textFamilyPrimary").toString(), context->tokens().value("textFamilyPrimary").toString());
    EXPECT_EQ(log.messages().size(), 0u);

    // A change of the set empties the cache of every wrapper: each engine's binding reads and
    // converts it again.
    emit context->tokensChanged(QVariantMap{{"textFamilyPrimary", "Changed"}});
    // The signal carried "Changed", a value the context does not hold. The read gives the
    // context's own value, so the signal only announces the change and the set is fetched from the
    // context again.
    EXPECT_EQ(wrapperA->tokens().property("textFamilyPrimary").toString(),
              context->tokens().value("textFamilyPrimary").toString());
    // Converting again makes a new object, even though its contents equal the old ones.
    EXPECT_FALSE(wrapperA->tokens().strictlyEquals(tokens));
    // Two misses again, one per engine, as the bindings of both documents run anew. The two reads
    // of wrapperA above add none, because its engine's binding has refilled the cache by then.
    EXPECT_EQ(log.count(kTokensMiss), 2u);
}

TEST_F(VesperTest, WrapperOutsideAnEngineReadsUndefinedAndLogsEveryRead) {
    // Made on the stack, with no engine that could create a JavaScript object. Nothing is cached
    // either, so the second read of a set misses like the first.
    VesperContextWrapper wrapper;
    QtMessageCapture log;
    for (const char* name :
         {"tokens", "tokensDesktopSmall", "tokensDesktopMedium", "tokensDesktopLarge", "tokensTv", "tokensDesktop"}) {
        SCOPED_TRACE(name);
        for (int read = 0; read < 2; ++read) {
            const QVariant value = wrapper.property(name);
            // The type is checked first because extracting a QJSValue from a variant of another
            // type gives a default one, which is undefined too and would pass the next check.
            ASSERT_EQ(value.userType(), qMetaTypeId<QJSValue>());
            EXPECT_TRUE(value.value<QJSValue>().isUndefined());
        }
        EXPECT_EQ(log.count(std::string(name) + "(): cache miss, refreshed from VesperContext"), 2u);
    }
    // Six sets read twice give 12, so nothing but the miss messages was logged.
    EXPECT_EQ(log.messages().size(), 12u);
    EXPECT_EQ(wrapper.rtl(), VesperContext::instance()->rtl());
    EXPECT_FALSE(wrapper.debug());

    // The context's signals come out of the wrapper with their maps.
    const QVariantMap changed{{"spacingMd", 20}};
    std::vector<QVariantMap> received;
    QObject::connect(&wrapper, &VesperContextWrapper::tokensTvChanged,
                     [&](const QVariantMap& tokens) { received.push_back(tokens); });
    QObject::connect(&wrapper, &VesperContextWrapper::tokensChanged,
                     [&](const QVariantMap& tokens) { received.push_back(tokens); });
    emit VesperContext::instance()->tokensTvChanged(changed);
    emit VesperContext::instance()->tokensChanged(QVariantMap{});
    // Within one thread the lambdas run during the emit, so the list is complete here, in the
    // order of the two signals. The empty map shows that a set without entries is passed on as
    // well.
    EXPECT_EQ(received, (std::vector<QVariantMap>{changed, QVariantMap{}}));
}

TEST_F(VesperTest, WrapperRepeatsTheContextsInterfaceWithJavaScriptTokenSets) {
    const QMetaObject& context = VesperContext::staticMetaObject;
    const QMetaObject& wrapper = VesperContextWrapper::staticMetaObject;
    // The offset skips what the base classes bring, so 9 counts just the signals, slots and
    // invokable methods the class itself declares.
    ASSERT_EQ(wrapper.methodCount() - wrapper.methodOffset(), 9);
    ASSERT_EQ(context.methodCount() - context.methodOffset(), 9);
    for (int i = 0; i < 9; ++i) {
        const QMetaMethod c = context.method(context.methodOffset() + i);
        const QMetaMethod w = wrapper.method(wrapper.methodOffset() + i);
        EXPECT_EQ(c.methodSignature(), w.methodSignature());
        EXPECT_EQ(c.methodType(), w.methodType());
        // A meta-object lists signals before other methods, so indices 0 to 6 are signals and 7
        // and 8 are callable methods. Adding a signal to one class moves the indices after it, and
        // the signature check above fails.
        EXPECT_EQ(c.methodType(), i < 7 ? QMetaMethod::Signal : QMetaMethod::Method) << i;
    }
    ASSERT_EQ(wrapper.propertyCount() - wrapper.propertyOffset(), 8);
    ASSERT_EQ(context.propertyCount() - context.propertyOffset(), 8);
    for (int i = 0; i < 8; ++i) {
        const QMetaProperty c = context.property(context.propertyOffset() + i);
        const QMetaProperty w = wrapper.property(wrapper.propertyOffset() + i);
        SCOPED_TRACE(c.name());
        EXPECT_STREQ(c.name(), w.name());
        // Properties 0 to 5 are the token sets, the one place where the types may differ: the
        // wrapper gives QJSValue. Properties 6 and 7 must have the same type in both classes.
        EXPECT_STREQ(w.typeName(), i < 6 ? "QJSValue" : c.typeName());
        EXPECT_FALSE(c.isWritable() || w.isWritable());
        EXPECT_EQ(c.isConstant(), i == 7);
        EXPECT_EQ(w.isConstant(), i == 7);
        // Property 7 is constant, so it is left out of the comparison of change signals.
        if (i < 7) {
            EXPECT_EQ(w.notifySignal().methodSignature(), c.notifySignal().methodSignature());
        }
    }
}

}  // namespace
