#include "gui_thread.h"

#include <QCoreApplication>
#include <QEvent>
#include <QEventLoop>
#include <QPointer>
#include <QThread>
#include <QWidget>
#include <QWindow>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace winapi {
namespace {

struct Call {
    const std::function<void()> *run;
    bool done = false;
};

// The command in progress: its calls waiting for the GUI thread, whether it
// has ended, and the event loop the GUI thread runs meanwhile, if any.
struct Channel {
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<Call *> calls;
    bool ended = false;
    QEventLoop *loop = nullptr;
};

// Set by the GUI thread before the command's thread starts and cleared
// after it has been joined, so that thread always sees it set.
Channel *g_channel = nullptr;

bool OnGui() {
    QCoreApplication *application = QCoreApplication::instance();
    return application == nullptr || QThread::currentThread() == application->thread();
}

// Runs the waiting calls, on the GUI thread.
void Serve(Channel &channel) {
    std::unique_lock<std::mutex> lock(channel.mutex);
    while (!channel.calls.empty()) {
        Call *call = channel.calls.front();
        channel.calls.pop_front();
        lock.unlock();
        (*call->run)();
        lock.lock();
        call->done = true;
        channel.changed.notify_all();
    }
}

// Drops the input of one window while its command runs.
class InputBlocker : public QObject {
public:
    explicit InputBlocker(QWidget *window) : window_(window) {}

    bool eventFilter(QObject *target, QEvent *event) override {
        if (!IsInput(event->type()) || !Targets(target)) {
            return false;
        }
        // An accepted override keeps a shortcut from firing.
        event->accept();
        return true;
    }

private:
    static bool IsInput(QEvent::Type type) {
        switch (type) {
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonRelease:
        case QEvent::MouseButtonDblClick:
        case QEvent::MouseMove:
        case QEvent::Wheel:
        case QEvent::KeyPress:
        case QEvent::KeyRelease:
        case QEvent::ShortcutOverride:
        case QEvent::Shortcut:
        case QEvent::ContextMenu:
        case QEvent::TouchBegin:
        case QEvent::TouchUpdate:
        case QEvent::TouchEnd:
        case QEvent::InputMethod:
        case QEvent::Close:
            return true;
        default:
            return false;
        }
    }

    bool Targets(QObject *target) const {
        if (window_ == nullptr) {
            return false;
        }
        if (target->isWidgetType()) {
            return static_cast<QWidget *>(target)->window() == window_;
        }
        return target->isWindowType() && target == window_->windowHandle();
    }

    QPointer<QWidget> window_;
};

} // namespace

bool OnGuiThread(const std::function<void()> &call) {
    if (OnGui()) {
        call();
        return true;
    }
    Channel *channel = g_channel;
    if (channel == nullptr) {
        return false;
    }
    Call waiting{&call};
    std::unique_lock<std::mutex> lock(channel->mutex);
    channel->calls.push_back(&waiting);
    if (channel->loop != nullptr) {
        QMetaObject::invokeMethod(channel->loop, [channel] { Serve(*channel); },
                                  Qt::QueuedConnection);
    }
    channel->changed.notify_all();
    channel->changed.wait(lock, [&] { return waiting.done; });
    return true;
}

void RunCommand(const std::function<void()> &command, QWidget *busy,
                std::chrono::milliseconds quiet) {
    Channel channel;
    g_channel = &channel;
    std::thread worker([&channel, &command] {
        command();
        std::lock_guard<std::mutex> lock(channel.mutex);
        channel.ended = true;
        if (channel.loop != nullptr) {
            QMetaObject::invokeMethod(channel.loop, &QEventLoop::quit, Qt::QueuedConnection);
        }
        channel.changed.notify_all();
    });
    auto deadline = std::chrono::steady_clock::now() + quiet;
    std::unique_lock<std::mutex> lock(channel.mutex);
    while (!channel.ended) {
        if (!channel.calls.empty()) {
            lock.unlock();
            Serve(channel);
            lock.lock();
        } else if (std::chrono::steady_clock::now() >= deadline) {
            break;
        } else {
            channel.changed.wait_until(lock, deadline);
        }
    }
    InputBlocker blocker(busy);
    QCoreApplication::instance()->installEventFilter(&blocker);
    if (!channel.ended) {
        QEventLoop loop;
        channel.loop = &loop;
        // Calls that came in before the loop existed are served by it too.
        QMetaObject::invokeMethod(&loop, [&channel] { Serve(channel); }, Qt::QueuedConnection);
        lock.unlock();
        loop.exec();
        lock.lock();
        channel.loop = nullptr;
    }
    lock.unlock();
    worker.join();
    g_channel = nullptr;
    // What arrived while the command ran, and waits to be handled, is
    // dropped as well, however short the command was.
    QCoreApplication::processEvents();
    QCoreApplication::instance()->removeEventFilter(&blocker);
}

} // namespace winapi
