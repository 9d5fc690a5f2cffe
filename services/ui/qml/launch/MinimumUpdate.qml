// The start-up view: the stage, a progress bar, a notification and two buttons, all bound to
// the context object "flowInterface". The window is frameless: pressing anywhere outside the
// buttons and moving drags it, through windowDragged.
import QtQuick 2.15
import FlowInterface 1.0

Rectangle {
    id: root
    width: 480
    height: 480
    color: "white"

    signal windowDragged(int deltaX, int deltaY)

    readonly property var flow: flowInterface
    readonly property real progress: flow && flow.progressDenominator > 0
                                     ? Math.max(0, Math.min(1, flow.progressNumerator / flow.progressDenominator))
                                     : 0

    MouseArea {
        objectName: "dragArea"
        anchors.fill: parent
        property point last
        onPressed: last = mapToGlobal(mouse.x, mouse.y)
        onPositionChanged: {
            var now = mapToGlobal(mouse.x, mouse.y)
            var dx = Math.round(now.x - last.x)
            var dy = Math.round(now.y - last.y)
            last = now
            if (dx !== 0 || dy !== 0)
                root.windowDragged(dx, dy)
        }
    }

    Column {
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: parent.top
        anchors.margins: 40
        anchors.topMargin: 120
        spacing: 16

        Text {
            objectName: "notificationTitle"
            width: parent.width
            visible: text !== ""
            text: root.flow ? qsTr(root.flow.notificationTitleStrId) : ""
            font.pixelSize: 20
            font.bold: true
            wrapMode: Text.Wrap
            color: "#202020"
        }
        Text {
            objectName: "notificationBody"
            width: parent.width
            visible: text !== ""
            text: root.flow ? qsTr(root.flow.notificationBodyStrId) : ""
            font.pixelSize: 14
            wrapMode: Text.Wrap
            color: "#404040"
        }
        Text {
            objectName: "stageText"
            width: parent.width
            text: root.flow ? qsTr(root.flow.stage) : ""
            font.pixelSize: 14
            color: "#404040"
        }
        Rectangle {
            objectName: "progressTrack"
            width: parent.width
            height: 6
            radius: 3
            color: "#d8d8dc"
            Rectangle {
                objectName: "progressFill"
                width: parent.width * root.progress
                height: parent.height
                radius: 3
                color: "#255af6"
            }
        }
        Text {
            objectName: "debugText"
            width: parent.width
            visible: root.flow !== null && root.flow.debugFlags !== 0
            text: root.flow ? root.flow.debugValues.join(" ") : ""
            font.pixelSize: 10
            color: "#808080"
        }
    }

    Row {
        anchors.horizontalCenter: parent.horizontalCenter
        anchors.bottom: parent.bottom
        anchors.bottomMargin: 40
        spacing: 16

        Rectangle {
            objectName: "leftButton"
            visible: label.text !== ""
            width: 160
            height: 40
            radius: 4
            color: "#e8e8ec"
            Text {
                id: label
                objectName: "leftButtonLabel"
                anchors.centerIn: parent
                text: root.flow ? qsTr(root.flow.leftButtonText) : ""
                color: "#202020"
            }
            MouseArea {
                anchors.fill: parent
                onClicked: root.flow.userAcknowledged(FlowInterface.UserPressedLeft)
            }
        }
        Rectangle {
            objectName: "rightButton"
            visible: rightLabel.text !== ""
            width: 160
            height: 40
            radius: 4
            color: "#255af6"
            Text {
                id: rightLabel
                objectName: "rightButtonLabel"
                anchors.centerIn: parent
                text: root.flow ? qsTr(root.flow.rightButtonText) : ""
                color: "white"
            }
            MouseArea {
                anchors.fill: parent
                onClicked: root.flow.userAcknowledged(FlowInterface.UserPressedRight)
            }
        }
    }
}
