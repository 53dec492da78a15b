#include "fetch/transfer_loop.hpp"

#include <algorithm>

namespace twk {

namespace {

// An upper bound on one poll so that a forgotten wake-up costs little.
constexpr int k_max_poll_ms = 1000;

} // namespace

TransferLoop::TransferLoop(const HttpClient& client)
    : m_multi(curl_multi_init()), m_client(client), m_mailbox(std::make_shared<Mailbox>()) {
    // One connection per request: the media hosts throttle each connection,
    // so requests multiplexed over one HTTP/2 connection would share one
    // connection's rate.
    curl_multi_setopt(m_multi, CURLMOPT_PIPELINING, static_cast<long>(CURLPIPE_NOTHING));
    std::lock_guard lock(m_mailbox->m_mutex);
    m_mailbox->m_multi = m_multi;
}

TransferLoop::~TransferLoop() {
    {
        std::lock_guard lock(m_mailbox->m_mutex);
        m_mailbox->m_multi = nullptr;
        m_mailbox->m_work.clear();
    }
    for (auto& [easy, done] : m_running) {
        curl_multi_remove_handle(m_multi, easy);
        curl_easy_cleanup(easy);
    }
    for (CURL* easy : m_idle) {
        curl_easy_cleanup(easy);
    }
    curl_multi_cleanup(m_multi);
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
    m_running.emplace(easy, std::move(done));
    curl_multi_add_handle(m_multi, easy);
    m_added = true;
}

void TransferLoop::drop(CURL* easy) {
    const auto it = m_running.find(easy);
    if (it == m_running.end()) {
        return;
    }
    curl_multi_remove_handle(m_multi, easy);
    m_running.erase(it);
    m_idle.push_back(easy);
}

void TransferLoop::after(Clock::duration delay, TimerFn fn) {
    m_timers.emplace(Clock::now() + delay, std::move(fn));
}

void TransferLoop::Mailbox::post(std::function<void()> fn) {
    std::lock_guard lock(m_mutex);
    if (m_multi == nullptr) {
        return;
    }
    m_work.push_back(std::move(fn));
    curl_multi_wakeup(m_multi);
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

void TransferLoop::collect_done() {
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(m_multi, &left)) {
        if (msg->msg != CURLMSG_DONE) {
            continue;
        }
        CURL* easy = msg->easy_handle;
        const CURLcode code = msg->data.result;
        curl_multi_remove_handle(m_multi, easy);
        auto it = m_running.find(easy);
        if (it == m_running.end()) {
            m_idle.push_back(easy);
            continue;
        }
        DoneFn done = std::move(it->second);
        m_running.erase(it);
        done(easy, code);
        m_idle.push_back(easy);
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

void TransferLoop::run(const std::function<bool()>& finished) {
    while (!finished()) {
        run_posted();
        if (finished()) {
            return;
        }
        run_due_timers();
        if (finished()) {
            return;
        }
        int still_running = 0;
        curl_multi_perform(m_multi, &still_running);
        collect_done();
        if (finished()) {
            return;
        }
        // A request added since the last perform starts at once.
        if (m_added) {
            m_added = false;
            continue;
        }
        // curl_multi_poll also wakes for curl's own timeouts and for a post.
        curl_multi_poll(m_multi, nullptr, 0, poll_timeout_ms(), nullptr);
    }
}

} // namespace twk
