// A Qt 5 OpenGL widget game that knows nothing of the overlay: Qt reads its events through xcb.
// It fills the screen (with "small" 1024x720 of it), draws about 60 frames a second, says "window <id>" once its first frame
// is drawn on the screen, and prints every key and button it gets ("key press <key> text=<text>", "key release
// ...", "button press <n>", "button release <n>"). Escape ends it after its line.

#include <QApplication>
#include <QKeyEvent>
#include <QKeySequence>
#include <QMouseEvent>
#include <QOpenGLFunctions>
#include <QOpenGLWidget>
#include <QTimer>
#include <QWindow>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

class GameWidget : public QOpenGLWidget {
protected:
    void paintGL() override {
        QOpenGLFunctions* gl = context()->functions();
        gl->glClearColor(0.2f, 0.3f, 0.5f, 1.0f);
        gl->glClear(GL_COLOR_BUFFER_BIT);
        // Said once the window is on the screen (a frame may come before it is mapped).
        if (!mSaidWindow && window()->windowHandle() != nullptr && window()->windowHandle()->isExposed()) {
            mSaidWindow = true;
            std::printf("window %llu\n", static_cast<unsigned long long>(window()->winId()));
        }
    }

    void keyPressEvent(QKeyEvent* event) override { key("press", event); }
    void keyReleaseEvent(QKeyEvent* event) override { key("release", event); }
    void mousePressEvent(QMouseEvent* event) override { button("press", event); }
    void mouseReleaseEvent(QMouseEvent* event) override { button("release", event); }

private:
    static void key(const char* what, QKeyEvent* event) {
        if (event->isAutoRepeat()) return;
        const char* modifier = event->key() == Qt::Key_Shift     ? "Shift"
                               : event->key() == Qt::Key_Control ? "Control"
                               : event->key() == Qt::Key_Alt     ? "Alt"
                               : event->key() == Qt::Key_Meta    ? "Meta"
                                                                 : nullptr;
        const QByteArray name =
                modifier != nullptr ? QByteArray(modifier) : QKeySequence(event->key()).toString().toUtf8();
        std::printf("key %s %s text=%s\n", what, name.constData(), event->text().toUtf8().constData());
        if (event->type() == QEvent::KeyPress && event->key() == Qt::Key_Escape) QApplication::quit();
    }

    static void button(const char* what, QMouseEvent* event) {
        std::printf("button %s %d\n", what, static_cast<int>(event->button()));
    }

    bool mSaidWindow = false;
};

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    QApplication app(argc, argv);
    GameWidget widget;
    const bool small = argc > 1 && std::strcmp(argv[1], "small") == 0;
    widget.setGeometry(0, 0, small ? 1024 : 1280, small ? 720 : 800);
    widget.setFocusPolicy(Qt::StrongFocus);
    widget.show();
    QTimer frames;
    QObject::connect(&frames, &QTimer::timeout, &widget, [&widget] { widget.update(); });
    frames.start(16);
    const int status = app.exec();
    // Ends with Qt's platform plugin and GL driver still loaded, as ThreadSanitizer needs the
    // libraries it was told to leave out of its checks.
    std::fflush(stdout);
    std::_Exit(status);
}
