/*
 * Schedules callbacks on the Qt event loop, once or at intervals. A repeating timer is kept in
 * g_timers under a rising number, which StopTimer uses to find and remove it.
 */
#include "event_loop.h"

#include <QCoreApplication>
#include <QTimer>

#include <map>

#include "gui_bridge.h"

namespace {
std::map<int, QTimer*> g_timers;  // GUI thread only
int g_nextTimer = 1;
}  // namespace

void PostTask(std::function<void()> fn) {
    QTimer::singleShot(0, QCoreApplication::instance(), std::move(fn));
}

int StartTimer(int intervalMs, std::function<void()> fn) {
    gui_bridge::AssertGuiThread();
    auto* timer = new QTimer(QCoreApplication::instance());
    timer->setInterval(intervalMs);
    QObject::connect(timer, &QTimer::timeout, timer, std::move(fn));
    timer->start();
    int id = g_nextTimer++;
    g_timers[id] = timer;
    return id;
}

void StopTimer(int id) {
    gui_bridge::AssertGuiThread();
    auto it = g_timers.find(id);
    if (it == g_timers.end()) return;
    it->second->stop();
    // Deleted later because the timer's own callback may be what called StopTimer.
    it->second->deleteLater();
    g_timers.erase(it);
}
