/*
 * Gathers events pushed from different threads into one JSON list and hands it to the deliver
 * callback from the main loop. A push appends to the queue and schedules a flush unless one is
 * pending; while held, events wait in a separate deque until release moves them over. One mutex
 * guards the queues, the hold flag and the flush timing.
 */
#include "platform/gtk/event_batch.hpp"

#include "util/json.hpp"

namespace twk {

EventBatch::EventBatch(Deliver deliver, std::chrono::milliseconds interval, Start start)
    : m_deliver(std::move(deliver)),
      m_interval_us(std::chrono::duration_cast<std::chrono::microseconds>(interval).count()),
      m_held(start == Start::held) {}

EventBatch::~EventBatch() {
    std::lock_guard lock(m_mutex);
    // The pending source carries this object's pointer, so it must not outlive it.
    if (m_source != 0) {
        g_source_remove(m_source);
    }
}

void EventBatch::push(std::string_view channel, const std::string& payload) {
    // Encoded on the sender's thread, so the main thread only joins texts.
    const std::string pair = Json::array({std::string(channel), payload})
                                 .dump(-1, ' ', false, Json::error_handler_t::replace);
    std::lock_guard lock(m_mutex);
    if (m_held) {
        m_held_events.push_back(',' + pair);
        if (m_held_events.size() > k_held_limit) {
            m_held_events.pop_front();
        }
        return;
    }
    m_queued += ',';
    m_queued += pair;
    schedule_locked();
}

void EventBatch::release() {
    std::lock_guard lock(m_mutex);
    if (!m_held) {
        return;
    }
    m_held = false;
    // Nothing queued while held, so the held events lead.
    for (const std::string& element : m_held_events) {
        m_queued += element;
    }
    m_held_events.clear();
    if (!m_queued.empty()) {
        schedule_locked();
    }
}

void EventBatch::schedule_locked() {
    if (m_source != 0) {
        return;
    }
    const gint64 wait_us = m_last_flush + m_interval_us - g_get_monotonic_time();
    if (wait_us <= 0) {
        m_source = g_idle_add_full(G_PRIORITY_DEFAULT, &EventBatch::on_flush, this, nullptr);
    } else {
        // Rounded up so the flush is not early: 12001 µs left waits 13 ms.
        m_source =
            g_timeout_add_full(G_PRIORITY_DEFAULT, static_cast<guint>((wait_us + 999) / 1000),
                               &EventBatch::on_flush, this, nullptr);
    }
}

gboolean EventBatch::on_flush(gpointer data) {
    static_cast<EventBatch*>(data)->flush();
    return G_SOURCE_REMOVE;
}

void EventBatch::flush() {
    std::string batch;
    {
        std::lock_guard lock(m_mutex);
        batch.swap(m_queued);
        // Zero lets a push made during delivery schedule the next flush.
        m_source = 0;
        m_last_flush = g_get_monotonic_time();
    }
    if (batch.empty()) {
        return;
    }
    // The first element's comma becomes the bracket: ,["a","1"],["b","2"] turns into
    // [["a","1"],["b","2"]].
    batch.front() = '[';
    batch += ']';
    // Called with the mutex released, so the callback may itself push.
    m_deliver(batch);
}

} // namespace twk
