// The crash dialog. It sees the flow as "FlowInterface" (stage, sendCrashReport, exitClicked,
// restartAppClicked) and the multi-instance mode as "EnableMultipleInstanceMode".
// Keys: Return closes, R restarts, Space toggles "send data".
import QtQuick 2.15

Item {
    id: root
    objectName: "crashDialog"
    width: 594
    height: 430
    focus: true

    readonly property color backgroundColor: "#1e1f26"
    readonly property bool sending: FlowInterface !== null && FlowInterface.stage === "showProgressView"

    function toggleSendData() {
        if (FlowInterface !== null && !sending) FlowInterface.sendCrashReport = !FlowInterface.sendCrashReport
    }
    function exit() {
        if (FlowInterface !== null && !sending) FlowInterface.exitClicked()
    }
    function restart() {
        if (FlowInterface !== null && !sending) FlowInterface.restartAppClicked()
    }

    Keys.onPressed: {
        if (event.key === Qt.Key_Return || event.key === Qt.Key_Enter) {
            root.exit()
            event.accepted = true
        } else if (event.key === Qt.Key_R) {
            root.restart()
            event.accepted = true
        } else if (event.key === Qt.Key_Space) {
            root.toggleSendData()
            event.accepted = true
        }
    }

    Rectangle {
        anchors.fill: parent
        color: root.backgroundColor
    }

    Column {
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: parent.top
        anchors.margins: 40
        spacing: 18

        Text {
            objectName: "title"
            width: parent.width
            text: "Something went wrong"
            color: "#ffffff"
            font.pixelSize: 28
            font.bold: true
            wrapMode: Text.WordWrap
        }
        Text {
            width: parent.width
            text: "The app quit unexpectedly. Sending the crash report helps us fix the problem. " +
                  "The report holds technical details of the crash and the app's recent logs."
            color: "#c8c9d0"
            font.pixelSize: 15
            wrapMode: Text.WordWrap
        }
        Text {
            objectName: "multipleInstances"
            visible: EnableMultipleInstanceMode === true
            text: "Multiple instance mode"
            color: "#8a8c99"
            font.pixelSize: 13
        }

        Item {
            objectName: "sendData"
            width: parent.width
            height: 28
            readonly property bool checked: FlowInterface !== null && FlowInterface.sendCrashReport
            visible: !root.sending

            Rectangle {
                id: box
                objectName: "sendDataBox"
                width: 22
                height: 22
                anchors.verticalCenter: parent.verticalCenter
                radius: 3
                color: parent.checked ? "#ff4747" : "transparent"
                border.color: parent.checked ? "#ff4747" : "#c8c9d0"
                border.width: 2

                Text {
                    anchors.centerIn: parent
                    visible: box.parent.checked
                    text: "\u2713"
                    color: "#ffffff"
                    font.pixelSize: 16
                    font.bold: true
                }
            }
            Text {
                anchors.left: box.right
                anchors.leftMargin: 12
                anchors.verticalCenter: parent.verticalCenter
                text: "Send crash data"
                color: "#ffffff"
                font.pixelSize: 15
            }
            MouseArea {
                anchors.fill: parent
                onClicked: root.toggleSendData()
            }
        }

        Text {
            objectName: "progress"
            visible: root.sending
            text: "Sending the crash report\u2026"
            color: "#ffffff"
            font.pixelSize: 15
        }
    }

    Row {
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        anchors.margins: 40
        spacing: 16
        visible: !root.sending

        Rectangle {
            objectName: "restartButton"
            width: 150
            height: 44
            radius: 4
            color: "transparent"
            border.color: "#ffffff"
            border.width: 2
            Text {
                anchors.centerIn: parent
                text: "Restart"
                color: "#ffffff"
                font.pixelSize: 15
            }
            MouseArea {
                anchors.fill: parent
                onClicked: root.restart()
            }
        }
        Rectangle {
            objectName: "closeButton"
            width: 150
            height: 44
            radius: 4
            color: "#ff4747"
            Text {
                anchors.centerIn: parent
                text: "Close"
                color: "#ffffff"
                font.pixelSize: 15
            }
            MouseArea {
                anchors.fill: parent
                onClicked: root.exit()
            }
        }
    }
}
