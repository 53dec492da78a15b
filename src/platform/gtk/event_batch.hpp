#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <glib.h>
#include <mutex>
#include <string>
#include <string_view>

namespace twk {

// The program's events on their way to the page. A storm of them (a list
// whose every video fails within a second) would otherwise cost the page
// one script call and one redraw each: they queue here, from any thread, in
// the order they were sent, and the main loop hands all that have queued to
// the page at once, at most once a frame. An event that comes after a quiet
// spell goes out at the next turn of the loop.
class EventBatch {
public:
    // Called on the main thread with the JSON text of a list of
    // [channel, payload] pairs, oldest first; each payload is a JSON text.
    using Deliver = std::function<void(const std::string& batch)>;

    // One frame at 60 Hz, rounded up.
    static constexpr std::chrono::milliseconds k_frame{17};
    // The most events a held batch keeps; past it the oldest are dropped,
    // since the newest say where things stand. Far more than a start sends.
    static constexpr std::size_t k_held_limit = 1024;

    enum class Start { delivering, held };

    explicit EventBatch(Deliver deliver, std::chrono::milliseconds interval = k_frame,
                        Start start = Start::delivering);
    ~EventBatch();
    EventBatch(const EventBatch&) = delete;
    EventBatch& operator=(const EventBatch&) = delete;

    // Queues one event; any thread.
    void push(std::string_view channel, const std::string& payload);

    // Delivers what was held, in order, at the loop's next turn, and from
    // then on every event as it comes. Only the first call does anything;
    // any thread.
    void release();

private:
    static gboolean on_flush(gpointer data);
    void flush();
    void schedule_locked();

    Deliver m_deliver;
    gint64 m_interval_us;
    std::mutex m_mutex;
    std::string m_queued; // the list's elements, each after a comma
    bool m_held = false;
    std::deque<std::string> m_held_events; // while held: each element, after its comma
    guint m_source = 0;
    gint64 m_last_flush = 0;
};

} // namespace twk
