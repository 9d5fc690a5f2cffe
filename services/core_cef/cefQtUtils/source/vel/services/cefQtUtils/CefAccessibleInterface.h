#pragma once

// Qt accessibility for the off-screen browser item: the item's interface, whose only child is the
// page's root node, one interface per node Qt reaches, the browser's accessibility events passed
// on as Qt's, and an observer telling the item when Qt accessibility comes on. Qt main thread,
// like the tree they read; nothing here locks.
//
// Lifetimes: Qt's cache owns the item's interface and may delete it at any time; a node's
// interface is deleted with the node. Node interfaces therefore never keep the item's interface:
// they reach its rectangle mapper through the layout's current accessible root.

#include <vel/foundation/event/Event.h>
#include <vel/services/cefQtUtils/AxRectMapper.h>
#include <vel/services/cefUtils/AxTree.h>

#include <QAccessible>
#include <QAccessibleObject>
#include <QObject>

#include <memory>

namespace vel::services::cefQtUtils {

class CefQmlItem;

using cefUtils::AxEvent;
using cefUtils::AxLayout;
using cefUtils::AxNode;
using cefUtils::AxNodeAttributes;
using cefUtils::AxRole;

// QAccessible's factory list gains one that answers for CefQmlItem alone. Once per process; later
// calls do nothing.
void installCefAccessibleFactory();

QAccessible::Role toQAccessibleRole(AxRole role);
QAccessible::State toQAccessibleState(uint32_t state, AxRole role, const AxNodeAttributes& attributes, bool offscreen,
                                      bool focused);

// Fires its event the first time Qt accessibility becomes active, and never again.
class AccessibilityActivationListener : public QAccessible::ActivationObserver {
public:
    AccessibilityActivationListener();
    ~AccessibilityActivationListener() override;
    AccessibilityActivationListener(const AccessibilityActivationListener&) = delete;
    AccessibilityActivationListener& operator=(const AccessibilityActivationListener&) = delete;

    void accessibilityActiveChanged(bool active) override;
    bool isActivated() const { return mActivated; }
    foundation::Event<>& onActivated() { return mActivatedEvent; }

private:
    foundation::Event<> mActivatedEvent;
    bool mActivated = false;
};

class CefAccessibleInterface : public QAccessibleObject, public cefUtils::AxAccessibleRoot {
public:
    // Becomes the accessible root of the item's layout.
    explicit CefAccessibleInterface(CefQmlItem* item);
    ~CefAccessibleInterface() override;

    QAccessibleInterface* focusChild() const override;
    QAccessibleInterface* parent() const override;
    QAccessibleInterface* child(int index) const override;
    int childCount() const override;
    int indexOfChild(const QAccessibleInterface* child) const override;
    QString text(QAccessible::Text t) const override;
    QRect rect() const override;
    QAccessible::Role role() const override;
    QAccessible::State state() const override;
    void* interface_cast(QAccessible::InterfaceType) override { return nullptr; }

    void notifyEvent(AxNode& node, AxEvent event) override;
    AxRectMapper* rectMapper() override { return &mMapper; }

private:
    CefQmlItem* item() const;
    AxLayout* layout() const;

    AxRectMapper mMapper;
};

class AxNodeAccessibleInterface;

class AxNodeActionInterface : public QAccessibleActionInterface {
public:
    explicit AxNodeActionInterface(AxNode* node) : mNode(node) {}
    QStringList actionNames() const override;
    void doAction(const QString&) override {}
    QStringList keyBindingsForAction(const QString&) const override { return {}; }

private:
    AxNode* mNode;
};

class AxNodeTableInterface : public QAccessibleTableInterface, public QAccessibleTableCellInterface {
public:
    explicit AxNodeTableInterface(AxNode* node) : mNode(node) {}

    QAccessibleInterface* caption() const override { return nullptr; }
    QAccessibleInterface* summary() const override { return nullptr; }
    QAccessibleInterface* cellAt(int, int) const override { return nullptr; }
    int selectedCellCount() const override { return 0; }
    QList<QAccessibleInterface*> selectedCells() const override { return {}; }
    QString columnDescription(int) const override { return {}; }
    QString rowDescription(int) const override { return {}; }
    int selectedColumnCount() const override { return 0; }
    int selectedRowCount() const override { return 0; }
    int columnCount() const override;
    int rowCount() const override;
    QList<int> selectedColumns() const override { return {}; }
    QList<int> selectedRows() const override { return {}; }
    bool isColumnSelected(int) const override { return false; }
    bool isRowSelected(int) const override { return false; }
    bool selectRow(int) override { return false; }
    bool selectColumn(int) override { return false; }
    bool unselectRow(int) override { return false; }
    bool unselectColumn(int) override { return false; }
    void modelChange(QAccessibleTableModelChangeEvent*) override {}

    int columnExtent() const override { return 1; }
    QList<QAccessibleInterface*> columnHeaderCells() const override { return {}; }
    int columnIndex() const override;
    int rowExtent() const override { return 1; }
    QList<QAccessibleInterface*> rowHeaderCells() const override { return {}; }
    int rowIndex() const override;
    bool isSelected() const override { return false; }
    QAccessibleInterface* table() const override { return nullptr; }

private:
    AxNode* mNode;
};

class AxNodeTextInterface : public QAccessibleTextInterface {
public:
    AxNodeTextInterface(AxNode* node, AxNodeAccessibleInterface* owner) : mNode(node), mOwner(owner) {}

    void selection(int selectionIndex, int* startOffset, int* endOffset) const override;
    int selectionCount() const override;
    void addSelection(int, int) override {}
    void removeSelection(int) override {}
    void setSelection(int, int, int) override {}
    int cursorPosition() const override;
    void setCursorPosition(int) override {}
    QString text(int startOffset, int endOffset) const override;
    int characterCount() const override;
    QRect characterRect(int) const override { return QRect(); }
    int offsetAtPoint(const QPoint&) const override { return 0; }
    void scrollToSubstring(int, int) override {}
    QString attributes(int offset, int* startOffset, int* endOffset) const override;

private:
    AxNode* mNode;
    AxNodeAccessibleInterface* mOwner;
};

class AxNodeValueInterface : public QAccessibleValueInterface {
public:
    explicit AxNodeValueInterface(AxNode* node) : mNode(node) {}
    QVariant currentValue() const override;
    void setCurrentValue(const QVariant&) override {}
    QVariant maximumValue() const override;
    QVariant minimumValue() const override;
    QVariant minimumStepSize() const override;

private:
    AxNode* mNode;
};

class AxNodeAccessibleInterface : public QAccessibleInterface {
public:
    explicit AxNodeAccessibleInterface(AxNode* node);
    ~AxNodeAccessibleInterface() override;
    AxNodeAccessibleInterface(const AxNodeAccessibleInterface&) = delete;
    AxNodeAccessibleInterface& operator=(const AxNodeAccessibleInterface&) = delete;

    bool isValid() const override { return true; }
    QObject* object() const override { return mObject.get(); }
    QAccessibleInterface* focusChild() const override;
    QAccessibleInterface* childAt(int x, int y) const override;
    QAccessibleInterface* parent() const override;
    QAccessibleInterface* child(int index) const override;
    int childCount() const override;
    int indexOfChild(const QAccessibleInterface* child) const override;
    QString text(QAccessible::Text t) const override;
    void setText(QAccessible::Text, const QString&) override {}
    QRect rect() const override;
    QAccessible::Role role() const override;
    QAccessible::State state() const override;
    void* interface_cast(QAccessible::InterfaceType type) override;

    AxNode* node() const { return mNode; }
    QAccessible::Id id() const { return mId; }
    void setId(QAccessible::Id id) { mId = id; }

private:
    AxNode* mNode;
    QAccessible::Id mId = 0;
    AxNodeActionInterface mAction;
    AxNodeTableInterface mTable;
    AxNodeTextInterface mText;
    AxNodeValueInterface mValue;
    std::unique_ptr<QObject> mObject;
};

// The node's interface, made, registered with Qt and cached in the node on first use.
AxNodeAccessibleInterface* accessibleInterfaceFor(AxNode& node);

}  // namespace vel::services::cefQtUtils
