/*
 * Turns a panel's fields into a widget-based QFileDialog, and the dialog's end back into a
 * response code and the panel's urlPath. runModal() does this in one blocking call with a dialog
 * on the stack; beginSheet() and begin() go through start(), which leaves a heap dialog running
 * and answers through the completion. Both ways share configure() and finish(), so modal and
 * asynchronous panels look and answer alike. canShowPanels() is asked before a widget is made, and
 * on refusal the completion runs before the call returns.
 */
#include <vel/services/platformDialogs/QtPanelRunner.h>

#include <QtCore/QSortFilterProxyModel>
#include <QtCore/QStringList>
#include <QtCore/QThread>
#include <QtWidgets/QApplication>
#include <QtWidgets/QFileDialog>
#include <QtWidgets/QFileSystemModel>
#include <QtWidgets/QWidget>

#include <utility>

namespace vel::services::platform {

namespace {

namespace appkit = vel::platform::appkit;

// Entries the panel's delegate refuses keep their place but cannot be chosen.
class DelegateProxyModel : public QSortFilterProxyModel {
public:
    // parent is the dialog, which deletes the model and so drops this reference to the panel.
    DelegateProxyModel(std::shared_ptr<appkit::SavePanel> panel, QObject* parent)
        : QSortFilterProxyModel(parent), mPanel(std::move(panel)) {}

    Qt::ItemFlags flags(const QModelIndex& index) const override {
        Qt::ItemFlags flags = QSortFilterProxyModel::flags(index);
        // The base flags stand for an invalid index, which has no path to ask about, and for a
        // panel without a delegate.
        if (!index.isValid() || !mPanel->delegate) return flags;
        // The view hands in a proxy index; the path is read from the file system model beneath it.
        const QString path = mapToSource(index).data(QFileSystemModel::FilePathRole).toString();
        if (!mPanel->delegate->shouldEnableURL(*mPanel, path.toStdString())) {
            flags &= ~(Qt::ItemIsEnabled | Qt::ItemIsSelectable);
        }
        return flags;
    }

private:
    std::shared_ptr<appkit::SavePanel> mPanel;
};

bool canShowPanels() {
    const QCoreApplication* application = QCoreApplication::instance();
    // The cast gives null both for no application and for a plain QCoreApplication, and && then
    // skips thread(), so a null application is not dereferenced.
    return qobject_cast<const QApplication*>(application) != nullptr &&
           QThread::currentThread() == application->thread();
}

// panel: kept by the proxy model while the dialog lives.
void configure(QFileDialog& dialog, const std::shared_ptr<appkit::SavePanel>& panel) {
    // Comes first: a native dialog would ignore the proxy model, and the delegate with it.
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    if (panel->delegate) dialog.setProxyModel(new DelegateProxyModel(panel, &dialog));
    if (panel->isOpenPanel()) {
        const auto& open = static_cast<const appkit::OpenPanel&>(*panel);
        dialog.setAcceptMode(QFileDialog::AcceptOpen);
        // A panel that accepts both files and folders gets a file mode; Directory is for folders
        // alone.
        if (open.canChooseDirectories && !open.canChooseFiles) {
            dialog.setFileMode(QFileDialog::Directory);
        } else {
            dialog.setFileMode(open.allowsMultipleSelection ? QFileDialog::ExistingFiles : QFileDialog::ExistingFile);
        }
    } else {
        dialog.setAcceptMode(QFileDialog::AcceptSave);
        dialog.setFileMode(QFileDialog::AnyFile);
    }
    dialog.setOption(QFileDialog::ReadOnly, !panel->canCreateDirectories);
    if (panel->allowedFileTypes && !panel->allowedFileTypes->empty()) {
        QStringList patterns;
        for (const std::string& type : *panel->allowedFileTypes) patterns << "*." + QString::fromStdString(type);
        // One filter holds all the types: png and jpg give "*.png *.jpg". "*" is a second filter,
        // so the dialog starts on the listed types and the user may switch.
        QStringList filters{patterns.join(' ')};
        if (panel->allowsOtherFileTypes) filters << "*";
        dialog.setNameFilters(filters);
        // A name typed without a suffix gets the first type: report with csv becomes report.csv.
        if (!panel->isOpenPanel() && !panel->allowsOtherFileTypes) {
            dialog.setDefaultSuffix(QString::fromStdString(panel->allowedFileTypes->front()));
        }
    }
    if (!panel->directoryPath.empty()) dialog.setDirectory(QString::fromStdString(panel->directoryPath));
    if (!panel->isOpenPanel() && !panel->nameFieldStringValue.empty()) {
        dialog.selectFile(QString::fromStdString(panel->nameFieldStringValue));
    }
}

// The dialog's result code is the response: Accepted is OK, Rejected cancel; done(n) gives n.
appkit::ModalResponse finish(QFileDialog& dialog, int code, appkit::SavePanel& panel) {
    if (code == QDialog::Accepted) {
        // urlPath is written only on acceptance. An empty selection makes it empty while the
        // response stays OK, so callers have to check the path too.
        const QStringList chosen = dialog.selectedFiles();
        panel.urlPath = chosen.isEmpty() ? std::string() : chosen.front().toStdString();
        return appkit::kModalResponseOK;
    }
    return code == QDialog::Rejected ? appkit::kModalResponseCancel : code;
}

void start(std::shared_ptr<appkit::SavePanel> panel, QWidget* parent, appkit::IPanelRunner::Completion completion) {
    if (!canShowPanels()) {
        completion(appkit::kModalResponseAbort);
        return;
    }
    auto* dialog = new QFileDialog(parent);
    configure(*dialog, panel);
    // Runs once: when the dialog ends, or when it goes with its parent before that (a cancel).
    auto pending = std::make_shared<appkit::IPanelRunner::Completion>(std::move(completion));
    QObject::connect(dialog, &QDialog::finished, dialog, [dialog, panel, pending](int code) {
        if (!*pending) return;
        const appkit::ModalResponse response = finish(*dialog, code, *panel);
        // Deferred, since this handler runs inside the dialog's own signal.
        dialog->deleteLater();
        // Emptied before the call, so that neither a nested finished() nor the destroyed handler,
        // which follows from deleteLater(), answers again.
        std::exchange(*pending, {})(response);
    });
    // Captures only pending: destroyed is emitted from ~QObject, when the QFileDialog part is
    // already gone.
    QObject::connect(dialog, &QObject::destroyed, [pending] {
        if (*pending) std::exchange(*pending, {})(appkit::kModalResponseCancel);
    });
    if (parent != nullptr) {
        dialog->setWindowModality(Qt::WindowModal);
        dialog->open();
    } else {
        dialog->show();
    }
}

}  // namespace

appkit::ModalResponse QtPanelRunner::runModal(appkit::SavePanel& panel) {
    if (!canShowPanels()) return appkit::kModalResponseAbort;
    // Not owned: the dialog, and the proxy model holding this, end within this call.
    const std::shared_ptr<appkit::SavePanel> borrowed(&panel, [](appkit::SavePanel*) {});
    QFileDialog dialog;
    configure(dialog, borrowed);
    const int code = dialog.exec();
    return finish(dialog, code, panel);
}

void QtPanelRunner::beginSheet(std::shared_ptr<appkit::SavePanel> panel, void* parentView, Completion completion) {
    // Checked before parentView is cast and used, so without a widget application the pointer is
    // not touched.
    if (!canShowPanels()) {
        completion(appkit::kModalResponseAbort);
        return;
    }
    QWidget* view = static_cast<QWidget*>(parentView);
    start(std::move(panel), view != nullptr ? view->window() : nullptr, std::move(completion));
}

void QtPanelRunner::begin(std::shared_ptr<appkit::SavePanel> panel, Completion completion) {
    start(std::move(panel), nullptr, std::move(completion));
}

}  // namespace vel::services::platform
