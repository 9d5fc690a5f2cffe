// A start-up page without the windowDragged signal.
import QtQuick 2.15

Rectangle {
    width: 480
    height: 480
    Text { objectName: "stageText"; text: flowInterface ? flowInterface.stage : "" }
}
