// For tests that link Qt: what goes to Qt's message log while a capture lives. The messages are
// kept, not passed on; the handler before it comes back when it goes. Messages from any thread.
#pragma once

#include <QMessageLogContext>
#include <QString>
#include <QtGlobal>

#include <algorithm>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace Quarn::Test {

class QtMessageCapture {
public:
    struct Message {
        QtMsgType type;
        std::string category;
        std::string text;
    };

    QtMessageCapture() {
        std::lock_guard lock(mutex());
        mOuter = current();
        current() = this;
        mPrevious = qInstallMessageHandler(&QtMessageCapture::handle);
    }
    ~QtMessageCapture() {
        std::lock_guard lock(mutex());
        qInstallMessageHandler(mPrevious);
        current() = mOuter;
    }
    QtMessageCapture(const QtMessageCapture&) = delete;
    QtMessageCapture& operator=(const QtMessageCapture&) = delete;

    std::vector<Message> messages() const {
        std::lock_guard lock(mutex());
        return mMessages;
    }
    // How many messages had exactly this text (of any type).
    std::size_t count(std::string_view text) const {
        std::lock_guard lock(mutex());
        return static_cast<std::size_t>(
                std::count_if(mMessages.begin(), mMessages.end(), [&](const Message& m) { return m.text == text; }));
    }
    void clear() {
        std::lock_guard lock(mutex());
        mMessages.clear();
    }

private:
    static std::mutex& mutex() {
        static std::mutex m;
        return m;
    }
    static QtMessageCapture*& current() {
        static QtMessageCapture* capture = nullptr;
        return capture;
    }
    static void handle(QtMsgType type, const QMessageLogContext& context, const QString& text) {
        std::lock_guard lock(mutex());
        if (current() == nullptr) return;
        current()->mMessages.push_back({type, context.category != nullptr ? context.category : "", text.toStdString()});
    }

    QtMessageHandler mPrevious = nullptr;
    QtMessageCapture* mOuter = nullptr;
    std::vector<Message> mMessages;  // guarded by mutex()
};

}  // namespace Quarn::Test
