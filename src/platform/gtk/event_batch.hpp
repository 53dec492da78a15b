#pragma once

#include <chrono>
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

    explicit EventBatch(Deliver deliver, std::chrono::milliseconds interval = k_frame);
    ~EventBatch();
    EventBatch(const EventBatch&) = delete;
    EventBatch& operator=(const EventBatch&) = delete;

    // Queues one event; any thread.
    void push(std::string_view channel, const std::string& payload);

private:
    static gboolean on_flush(gpointer data);
    void flush();

    Deliver m_deliver;
    gint64 m_interval_us;
    std::mutex m_mutex;
    std::string m_queued; // the list's elements, each after a comma
    guint m_source = 0;
    gint64 m_last_flush = 0;
};

} // namespace twk
