import QtQuick 2.0

Item {
    width: 64
    height: 48
}
