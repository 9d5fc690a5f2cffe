// The debug flow's control window: the stage and notification texts the start-up view shows, and
// its layout aids. Every change signals updated(); dragging the window signals windowDragged.
import QtQuick 2.15

Rectangle {
    id: root
    width: 320
    height: 300
    color: "#f0f0f0"

    property string stage: ""
    property string notificationTitle: ""
    property string notificationBody: ""
    property bool debugLayoutOverlayEnabled: false
    property bool debugContainerFillEnabled: false
    property bool debugHorizontalRulerEnabled: false
    property bool debugVerticalRulerEnabled: false
    property var horizontalRulerValue: 0
    property var verticalRulerValue: 0

    signal updated()
    signal windowDragged(int deltaX, int deltaY)

    onStageChanged: updated()
    onNotificationTitleChanged: updated()
    onNotificationBodyChanged: updated()
    onDebugLayoutOverlayEnabledChanged: updated()
    onDebugContainerFillEnabledChanged: updated()
    onDebugHorizontalRulerEnabledChanged: updated()
    onDebugVerticalRulerEnabledChanged: updated()
    onHorizontalRulerValueChanged: updated()
    onVerticalRulerValueChanged: updated()

    MouseArea {
        anchors.fill: parent
        property point pressedAt
        onPressed: pressedAt = Qt.point(mouse.x, mouse.y)
        onPositionChanged: root.windowDragged(mouse.x - pressedAt.x, mouse.y - pressedAt.y)
    }

    Column {
        anchors.fill: parent
        anchors.margins: 12
        spacing: 6

        Repeater {
            model: [
                { label: "stage", key: "stage" },
                { label: "title", key: "notificationTitle" },
                { label: "body", key: "notificationBody" },
                { label: "horizontal ruler", key: "horizontalRulerValue" },
                { label: "vertical ruler", key: "verticalRulerValue" }
            ]
            Row {
                spacing: 6
                Text { width: 110; text: modelData.label }
                Rectangle {
                    width: 170
                    height: 20
                    border.color: "#808080"
                    TextInput {
                        anchors.fill: parent
                        anchors.margins: 2
                        text: root[modelData.key]
                        onEditingFinished: root[modelData.key] = text
                    }
                }
            }
        }
        Repeater {
            model: [
                { label: "layout overlay", key: "debugLayoutOverlayEnabled" },
                { label: "container fill", key: "debugContainerFillEnabled" },
                { label: "horizontal ruler", key: "debugHorizontalRulerEnabled" },
                { label: "vertical ruler", key: "debugVerticalRulerEnabled" }
            ]
            Rectangle {
                width: 200
                height: 22
                color: root[modelData.key] ? "#a0d0a0" : "#ffffff"
                border.color: "#808080"
                Text { anchors.centerIn: parent; text: modelData.label }
                MouseArea {
                    anchors.fill: parent
                    onClicked: root[modelData.key] = !root[modelData.key]
                }
            }
        }
    }
}
