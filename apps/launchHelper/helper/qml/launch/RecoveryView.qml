// The recovery window: asks whether the application cache may be cleared. "Clear cache" asks
// for it and closes the window; "Cancel" only closes it.
import QtQuick 2.15

Rectangle {
    id: root
    width: 420
    height: 200
    color: "white"

    signal confirmCacheClear()
    signal closeWindow()

    Text {
        objectName: "question"
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: parent.top
        anchors.margins: 24
        text: qsTr("RECOVERY_CLEAR_CACHE_BODY")
        wrapMode: Text.Wrap
        font.pixelSize: 14
        color: "#202020"
    }
    Row {
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        anchors.margins: 24
        spacing: 12

        Rectangle {
            objectName: "cancelButton"
            width: 120
            height: 36
            color: "#e0e0e0"
            Text { anchors.centerIn: parent; text: qsTr("CANCEL") }
            MouseArea { anchors.fill: parent; onClicked: root.closeWindow() }
        }
        Rectangle {
            objectName: "confirmButton"
            width: 120
            height: 36
            color: "#2060d0"
            Text { anchors.centerIn: parent; text: qsTr("RECOVERY_CLEAR_CACHE_CONFIRM"); color: "white" }
            MouseArea {
                anchors.fill: parent
                onClicked: {
                    root.confirmCacheClear()
                    root.closeWindow()
                }
            }
        }
    }
}
