#pragma once

#include "util/http.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <curl/curl.h>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace twk {

// The network loop of one job: one curl multi handle drives every request
// of the job, and the same thread runs the job's timers (retry waits, the
// progress ticker, the cancel poll). A job therefore costs one thread while
// it downloads, however many connections it keeps open, and none before.
class TransferLoop {
public:
    using Clock = std::chrono::steady_clock;
    using DoneFn = std::function<void(CURL* easy, CURLcode code)>;
    using TimerFn = std::function<void()>;

    // `client` must outlive the loop: its share handle pools the connections.
    explicit TransferLoop(const HttpClient& client);
    ~TransferLoop();
    TransferLoop(const TransferLoop&) = delete;
    TransferLoop& operator=(const TransferLoop&) = delete;

    // An easy handle with the client's defaults, reused from ended requests
    // where possible; nullptr when curl cannot make one. Each user sets all
    // the request options it relies on.
    CURL* acquire();

    // Runs a request; `done` runs on the loop's thread when it ends, with
    // the handle still valid. The handle returns to the loop afterwards. A
    // request that curl refuses to run ends at the loop's next turn with
    // k_request_refused; one that receives nothing for the client's read
    // stall ends with k_request_stalled.
    void start(CURL* easy, DoneFn done);
    static constexpr CURLcode k_request_refused = CURLE_FAILED_INIT;
    static constexpr CURLcode k_request_stalled = CURLE_ABORTED_BY_CALLBACK;

    // Drops a running request where it stands: its `done` never runs and
    // its connection is closed when the body was not finished.
    void drop(CURL* easy);

    // Runs `fn` on the loop's thread once `delay` has passed. Timers of a
    // loop that is destroyed never run.
    void after(Clock::duration delay, TimerFn fn);

    // A channel for other threads to hand work to the loop; it outlives the
    // loop, and work handed to a loop that is gone is dropped.
    class Mailbox {
    public:
        void post(std::function<void()> fn);

    private:
        friend class TransferLoop;
        std::mutex m_mutex;
        std::condition_variable m_posted;
        bool m_open = true;
        CURLM* m_multi = nullptr;
        std::vector<std::function<void()>> m_work;
    };
    std::shared_ptr<Mailbox> mailbox() const { return m_mailbox; }

    // Runs requests, timers and posted work until `finished()` answers true;
    // it is asked after every piece of work.
    void run(const std::function<bool()>& finished);

private:
    void run_due_timers();
    void run_posted();
    void perform();
    void collect_done();
    void end_refused();
    void wait_for_work();
    void detach(CURL* easy, bool reuse);
    int poll_timeout_ms() const;

    // A running request: what ends it, and how its answer keeps pace.
    struct Running {
        CURL* easy;
        DoneFn done;
        PaceWatch read_stall;
        ReceivedBytes received;
    };
    static void stop_watching(CURL* easy);
    static int on_progress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t);

    // Null when curl could not make a multi handle set up as needed; every
    // request then ends refused.
    CURLM* m_multi = nullptr;
    const HttpClient& m_client;
    std::vector<CURL*> m_idle;
    // Node-based: curl's progress callback holds a pointer to its entry.
    std::unordered_map<CURL*, Running> m_running;
    std::vector<std::pair<CURL*, DoneFn>> m_refused;
    std::multimap<Clock::time_point, TimerFn> m_timers;
    std::shared_ptr<Mailbox> m_mailbox;
    bool m_added = false;
};

} // namespace twk
