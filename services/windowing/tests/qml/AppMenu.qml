import QtQuick 2.0

// A root menu: toggleMenu opens and closes it; key presses are recorded in "keys".
FocusScope {
    id: root
    focus: true
    property bool open: false
    property string keys: ""

    signal openRootMenu()
    signal closeRootMenu()

    function toggleMenu() {
        open = !open
        if (open) root.openRootMenu(); else root.closeRootMenu()
    }

    FocusScope {
        objectName: "outer"
        focus: true
        Keys.onPressed: { root.keys += "outer:" + event.key + ";"; event.accepted = true }
        Item {
            objectName: "inner"
            focus: true
            Keys.onPressed: {
                root.keys += "inner:" + event.key + ";"
                event.accepted = event.key === Qt.Key_A
            }
        }
    }
}
