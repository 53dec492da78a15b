#include "fetch/transfer_loop.hpp"

#include "util/cancel.hpp"

#include <algorithm>

namespace twk {

namespace {

// An upper bound on one wait: should a wake-up be lost, posted work (a
// cancel, say) still runs within the cancel interval.
constexpr int k_max_poll_ms = static_cast<int>(k_cancel_poll.count());

CURLM* new_multi() {
    CURLM* multi = curl_multi_init();
    if (multi == nullptr) {
        return nullptr;
    }
    // One connection per request: the media hosts throttle each connection,
    // so requests multiplexed over one HTTP/2 connection would share one
    // connection's rate.
    if (curl_multi_setopt(multi, CURLMOPT_PIPELINING, static_cast<long>(CURLPIPE_NOTHING)) !=
        CURLM_OK) {
        (void)curl_multi_cleanup(multi);
        return nullptr;
    }
    return multi;
}

} // namespace

TransferLoop::TransferLoop(const HttpClient& client)
    : m_multi(new_multi()), m_client(client), m_mailbox(std::make_shared<Mailbox>()) {
    std::lock_guard lock(m_mailbox->m_mutex);
    m_mailbox->m_multi = m_multi;
}

TransferLoop::~TransferLoop() {
    {
        std::lock_guard lock(m_mailbox->m_mutex);
        m_mailbox->m_open = false;
        m_mailbox->m_multi = nullptr;
        m_mailbox->m_work.clear();
    }
    for (auto& [easy, running] : m_running) {
        detach(easy, false);
    }
    for (auto& [easy, done] : m_refused) {
        curl_easy_cleanup(easy);
    }
    for (CURL* easy : m_idle) {
        curl_easy_cleanup(easy);
    }
    if (m_multi != nullptr) {
        // Nothing is left to do should the clean-up fail.
        (void)curl_multi_cleanup(m_multi);
    }
}

CURL* TransferLoop::acquire() {
    if (!m_idle.empty()) {
        CURL* easy = m_idle.back();
        m_idle.pop_back();
        return easy;
    }
    return m_client.new_easy();
}

void TransferLoop::start(CURL* easy, DoneFn done) {
    if (m_multi == nullptr) {
        m_refused.emplace_back(easy, std::move(done));
        return;
    }
    const auto entry =
        m_running
            .insert_or_assign(
                easy,
                Running{easy, std::move(done), PaceWatch(m_client.read_pace(), Clock::now()), {}})
            .first;
    // The client's read stall: curl's own low-speed limit cannot tell a
    // host that stopped from one that sends a byte now and then.
    curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &TransferLoop::on_progress);
    curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &entry->second);
    if (curl_multi_add_handle(m_multi, easy) != CURLM_OK) {
        m_refused.emplace_back(easy, std::move(entry->second.done));
        m_running.erase(entry);
        return;
    }
    m_added = true;
}

// The entry that the progress callback reports to goes with the request.
void TransferLoop::stop_watching(CURL* easy) {
    curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 1L);
    curl_easy_setopt(easy, CURLOPT_XFERINFODATA, nullptr);
}

int TransferLoop::on_progress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t) {
    auto* running = static_cast<Running*>(user);
    if (running == nullptr) {
        return 0;
    }
    const std::uint64_t received = running->received.update(running->easy, dlnow);
    return running->read_stall.keeps_pace(Clock::now(), received) ? 0 : 1;
}

// Takes a request off the multi handle. A handle that will not come off is
// never used again: curl_easy_cleanup takes it off on its way out.
void TransferLoop::detach(CURL* easy, bool reuse) {
    const bool removed = curl_multi_remove_handle(m_multi, easy) == CURLM_OK;
    stop_watching(easy);
    if (removed && reuse) {
        m_idle.push_back(easy);
        return;
    }
    curl_easy_cleanup(easy);
}

void TransferLoop::drop(CURL* easy) {
    if (const auto it = m_running.find(easy); it != m_running.end()) {
        // Off the multi handle first: curl may still report progress to the entry.
        detach(easy, true);
        m_running.erase(it);
        return;
    }
    const auto refused = std::find_if(m_refused.begin(), m_refused.end(),
                                      [easy](const auto& entry) { return entry.first == easy; });
    if (refused != m_refused.end()) {
        m_refused.erase(refused);
        m_idle.push_back(easy);
    }
}

void TransferLoop::after(Clock::duration delay, TimerFn fn) {
    m_timers.emplace(Clock::now() + delay, std::move(fn));
}

void TransferLoop::Mailbox::post(std::function<void()> fn) {
    std::lock_guard lock(m_mutex);
    if (!m_open) {
        return;
    }
    m_work.push_back(std::move(fn));
    m_posted.notify_one();
    if (m_multi != nullptr) {
        // A failed wake-up only delays the work until the poll's upper bound.
        (void)curl_multi_wakeup(m_multi);
    }
}

void TransferLoop::run_due_timers() {
    // Only timers due now; timers that these add wait for the next turn.
    const auto now = Clock::now();
    while (!m_timers.empty() && m_timers.begin()->first <= now) {
        TimerFn fn = std::move(m_timers.begin()->second);
        m_timers.erase(m_timers.begin());
        fn();
    }
}

void TransferLoop::run_posted() {
    std::vector<std::function<void()>> work;
    {
        std::lock_guard lock(m_mailbox->m_mutex);
        work.swap(m_mailbox->m_work);
    }
    for (auto& fn : work) {
        fn();
    }
}

void TransferLoop::end_refused() {
    // One at a time and from the list itself: ending one request may drop
    // another.
    for (std::size_t pending = m_refused.size(); pending > 0 && !m_refused.empty(); --pending) {
        auto [easy, done] = std::move(m_refused.front());
        m_refused.erase(m_refused.begin());
        done(easy, k_request_refused);
        m_idle.push_back(easy);
    }
}

void TransferLoop::perform() {
    if (m_multi == nullptr) {
        return;
    }
    int still_running = 0;
    if (curl_multi_perform(m_multi, &still_running) == CURLM_OK) {
        collect_done();
        return;
    }
    // The multi handle is past use: every request it holds ends refused.
    for (auto& [easy, running] : m_running) {
        stop_watching(easy);
        if (curl_multi_remove_handle(m_multi, easy) == CURLM_OK) {
            m_refused.emplace_back(easy, std::move(running.done));
        } else {
            curl_easy_cleanup(easy);
        }
    }
    m_running.clear();
}

void TransferLoop::collect_done() {
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(m_multi, &left)) {
        if (msg->msg != CURLMSG_DONE) {
            continue;
        }
        CURL* easy = msg->easy_handle;
        const CURLcode code = msg->data.result;
        auto it = m_running.find(easy);
        if (it == m_running.end()) {
            // Dropped while its message waited: no longer this loop's request.
            continue;
        }
        DoneFn done = std::move(it->second.done);
        const bool removed = curl_multi_remove_handle(m_multi, easy) == CURLM_OK;
        stop_watching(easy);
        m_running.erase(it);
        done(easy, code);
        if (removed) {
            m_idle.push_back(easy);
        } else {
            curl_easy_cleanup(easy);
        }
    }
}

int TransferLoop::poll_timeout_ms() const {
    int timeout = k_max_poll_ms;
    if (!m_timers.empty()) {
        const auto wait =
            std::chrono::ceil<std::chrono::milliseconds>(m_timers.begin()->first - Clock::now());
        timeout = static_cast<int>(std::clamp<std::int64_t>(wait.count(), 0, timeout));
    }
    return timeout;
}

void TransferLoop::wait_for_work() {
    const int timeout = poll_timeout_ms();
    // curl_multi_poll also wakes for curl's own timeouts and for a post.
    if (m_multi != nullptr && curl_multi_poll(m_multi, nullptr, 0, timeout, nullptr) == CURLM_OK) {
        return;
    }
    std::unique_lock lock(m_mailbox->m_mutex);
    m_mailbox->m_posted.wait_for(lock, std::chrono::milliseconds(timeout),
                                 [this] { return !m_mailbox->m_work.empty(); });
}

void TransferLoop::run(const std::function<bool()>& finished) {
    while (!finished()) {
        for (auto step : {&TransferLoop::run_posted, &TransferLoop::run_due_timers,
                          &TransferLoop::end_refused, &TransferLoop::perform}) {
            (this->*step)();
            if (finished()) {
                return;
            }
        }
        // A request added since the last perform starts at once.
        if (m_added || !m_refused.empty()) {
            m_added = false;
            continue;
        }
        wait_for_work();
    }
}

} // namespace twk
