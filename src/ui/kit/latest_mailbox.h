#pragma once
// A mailbox that holds only the newest item for the GUI thread: a producer
// thread puts items as fast as it likes; at most one item waits and at most
// one delivery job is posted at any time, so items never pile up.
//
// Threads: put() from any thread; the consumer runs on the GUI thread (the
// thread of `context`).

#include <QObject>

#include <functional>
#include <mutex>
#include <optional>
#include <utility>

#include "ui/kit/post_to_gui.h"

template <typename Item> class LatestMailbox {
  public:
    LatestMailbox(QObject* context, std::function<void(Item)> consumer)
        : m_context(context), m_consumer(std::move(consumer))
    {
    }

    void put(Item item)
    {
        bool needPost = false;
        {
            std::lock_guard guard(m_lock);
            m_pending = std::move(item);
            if (!m_posted) {
                m_posted = true;
                needPost = true;
            }
        }
        if (needPost)
            postToGui(m_context, [this] { deliver(); });
    }

    // For tests and benchmarks: whether an item is waiting.
    bool hasPending() const
    {
        std::lock_guard guard(m_lock);
        return m_pending.has_value();
    }
    bool postPending() const
    {
        std::lock_guard guard(m_lock);
        return m_posted;
    }

  private:
    void deliver()
    {
        std::optional<Item> item;
        {
            std::lock_guard guard(m_lock);
            item.swap(m_pending);
            m_posted = false;
        }
        if (item)
            m_consumer(std::move(*item));
    }

    QObject* m_context;
    std::function<void(Item)> m_consumer;
    mutable std::mutex m_lock;
    std::optional<Item> m_pending;
    bool m_posted = false;
};
