#include <vel/foundation/testing/RecordingServices.h>
#include <vel/services/qtUtils/ObjectDump.h>
#include <vel/services/qtUtils/QtText.h>

#include <QPoint>
#include <QTimer>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using namespace vel::services::qtUtils;
using vel::LogSeverity;
using vel::foundation::testing::RecordingServices;

class ObjectDump : public ::testing::Test {
protected:
    ~ObjectDump() override { setObjectDumpEnabled(false); }

    // The DEBUG lines; any other severity fails.
    std::vector<std::string> lines() const {
        std::vector<std::string> texts;
        for (const auto& line : services.logger.lines()) {
            EXPECT_EQ(line.severity, LogSeverity::DEBUG) << line.message;
            texts.push_back(line.message);
        }
        return texts;
    }

    static QMap<QString, QVariantMap> sample() {
        QVariantMap inner{{"k", "v"}};
        QVariantList items{1, "two", QVariantList{true}, inner};
        QVariantMap first{
                {"items", items}, {"name", "x"}, {"point", QPoint(1, 2)}, {"sub", QVariantMap{{"deep", 2.5}}}};
        QMap<QString, QVariantMap> maps;
        maps.insert("first", first);
        maps.insert("second", QVariantMap{});
        return maps;
    }

    RecordingServices services;
};

TEST_F(ObjectDump, NothingWithoutTheSwitchOrForce) {
    QObject object;
    object.setObjectName("probe");
    const QMap<QString, QVariantMap> maps = sample();
    dumpMap(maps, false);
    dumpMap(maps["first"], false, "> ");
    dumpList(QVariantList{1, 2}, false, "> ");
    dumpProperties(object, false);
    EXPECT_TRUE(lines().empty());

    setObjectDumpEnabled(true);
    dumpList(QVariantList{1}, false, ">");
    dumpProperties(object, false);
    EXPECT_EQ(lines(), (std::vector<std::string>{"> *** 1", "[ObjDump] *** objectName = probe"}));
}

TEST_F(ObjectDump, EachLevelDoublesThePrefix) {
    dumpMap(sample(), true);
    const std::vector<std::string> expected = {
            "*** first",         "***  *** items = ",         "*** ***  *** 1",
            "*** ***  *** two",  "*** *** *** ***  *** true", "*** *** *** ***  *** k = v",
            "***  *** name = x",
            "***  *** point = ",  // no text form
            "***  *** sub = ",   "*** ***  *** deep = 2.5",   "*** second",
    };
    EXPECT_EQ(lines(), expected);
}

TEST_F(ObjectDump, PropertiesOfTheMetaObjectInheritedOnesIncluded) {
    QTimer timer;
    timer.setObjectName("100% %s probe");  // a value is no format
    timer.setInterval(250);
    timer.setProperty("dynamic", 1);
    dumpProperties(timer, true);
    const std::vector<std::string> logged = lines();
    ASSERT_EQ(logged.size(), static_cast<size_t>(timer.metaObject()->propertyCount()));
    EXPECT_EQ(logged[0], "[ObjDump] *** objectName = 100% %s probe");
    EXPECT_NE(std::find(logged.begin(), logged.end(), "[ObjDump] *** interval = 250"), logged.end());
    for (const std::string& line : logged) EXPECT_EQ(line.find("dynamic"), std::string::npos) << line;
}

}  // namespace
