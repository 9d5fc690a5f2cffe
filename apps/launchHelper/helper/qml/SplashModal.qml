// The game-launch modal: the artwork behind the logo and a line of text. The window is
// frameless: pressing anywhere and moving drags it, through windowDragged.
import QtQuick 2.15

Rectangle {
    id: root
    width: 396
    height: 142
    color: "#1e1e1e"

    signal windowDragged(int deltaX, int deltaY)

    property url artworkSource: ""
    property url logoSource: ""

    Image {
        objectName: "artwork"
        anchors.fill: parent
        source: root.artworkSource
        fillMode: Image.PreserveAspectCrop
    }
    Image {
        objectName: "logo"
        anchors.left: parent.left
        anchors.verticalCenter: parent.verticalCenter
        anchors.leftMargin: 24
        width: 64
        height: 64
        source: root.logoSource
        fillMode: Image.PreserveAspectFit
    }
    Text {
        objectName: "status"
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        anchors.margins: 16
        horizontalAlignment: Text.AlignRight
        text: qsTr("LINK2QUARN_CONNECTING_MODAL_DESC")
        color: "white"
        font.pixelSize: 14
        elide: Text.ElideRight
    }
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
}
