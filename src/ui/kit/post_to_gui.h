#pragma once
// The one way a worker thread changes a window: post a job to the GUI thread
// (the thread of `context`) and go on without waiting. A posted job must not
// re-enter the event loop (no processEvents()): a modal box could open in
// the middle of it. It runs only while `context` lives.

#include <QMetaObject>
#include <QObject>

#include <utility>

template <typename Job> void postToGui(QObject* context, Job&& job)
{
    QMetaObject::invokeMethod(context, std::forward<Job>(job), Qt::QueuedConnection);
}
