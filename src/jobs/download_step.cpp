/*
 * Fetches a job's streams side by side in one network loop until a single outcome is set.
 * download_all_streams builds a DownloadStep, whose run() arms the progress timer, starts one
 * StreamRun per stream and has the loop call advance() to judge where they stand. An expired link
 * leads through fail() and a spawned look-up to refreshed(), which puts new links into the same
 * streams and starts another pass. The look-up and the cancel listener reach the loop only by
 * posting to its mailbox, so the step's plain members need no lock.
 */
#include "jobs/download_step.hpp"

#include "engine/engine.hpp"
#include "engine/event_log.hpp"
#include "engine/video_lookup.hpp"
#include "fetch/download_errors.hpp"
#include "fetch/transfer_loop.hpp"
#include "util/json.hpp"
#include "util/runtime.hpp"

#include <cmath>
#include <future>

namespace twk {

std::optional<Quality> pick_quality(const std::vector<Quality>& qualities, std::uint32_t p) {
    if (qualities.empty()) {
        return std::nullopt;
    }
    // Relies on the highest-first order: with p values of 1080, 720 and 480, asking for 800 gives
    // 720, while asking for 360 passes them all and ends at the last, 480.
    for (const auto& quality : qualities) {
        if (quality.p <= p) {
            return quality;
        }
    }
    return qualities.back();
}

std::vector<std::uint64_t> connection_shares(std::size_t streams, std::uint64_t connections) {
    const auto at_least_one = [](std::uint64_t n) { return n == 0 ? std::uint64_t{1} : n; };
    if (streams < 2) {
        return {at_least_one(connections)};
    }
    // floor(3c / 4) without the product, which could pass 2^64 for a value
    // edited into settings.json.
    const std::uint64_t video = connections / 4 * 3 + connections % 4 * 3 / 4;
    // Both shares round down: 10 connections give the video 2 * 3 + 2 * 3 / 4 = 7 and the audio 2.
    // With 1 connection both come to 0 and are lifted to 1, so the two together then exceed the
    // setting.
    return {at_least_one(video), at_least_one(connections / 4)};
}

ProgressTicker::Sample ProgressTicker::tick(Clock::time_point now, std::uint64_t got,
                                            std::uint64_t total) {
    const double elapsed = std::chrono::duration<double>(now - m_last_time).count();
    // After a refresh the count is reset and may be below the last tick's.
    const std::uint64_t fresh = got >= m_last_got ? got - m_last_got : 0;
    // The floor of a millisecond keeps two ticks at the same instant from dividing by zero.
    const double rate = static_cast<double>(fresh) / std::max(elapsed, 0.001);
    // A speed of 0 stands for "no rate yet", so the first rate is taken whole; after 1000, a rate
    // of 2000 moves the speed only to 800 + 400 = 1200.
    m_speed = m_speed == 0.0 ? rate : 0.8 * m_speed + 0.2 * rate;
    m_last_got = got;
    m_last_time = now;
    Sample sample;
    sample.got = got;
    sample.total = total;
    sample.speed = m_speed;
    // The counts are unsigned, so a total below `got` would wrap to a huge remainder without this
    // test.
    const std::uint64_t left = total > got ? total - got : 0;
    sample.eta = m_speed > 1.0 ? static_cast<double>(left) / m_speed : 0.0;
    return sample;
}

Json progress_event(std::uint64_t job_id, const ProgressTicker::Sample& sample) {
    Json event = Json::object();
    event["type"] = "job";
    event["id"] = job_id;
    event["state"] = "downloading";
    event["got"] = sample.got;
    event["total"] = sample.total;
    // JSON has no way to write infinity or NaN, so such a value must not reach the event as a
    // number.
    event["speed"] = finite_or_null(sample.speed);
    event["eta"] = finite_or_null(sample.eta);
    return event;
}

namespace {

// The state of one download step inside its network loop.
class DownloadStep {
public:
    explicit DownloadStep(const DownloadStepInputs& in)
        : m_in(in), m_loop(*in.client), m_ticker(ProgressTicker::Clock::now()) {}

    ~DownloadStep() {
        // A refresh look-up still running is abandoned with the step, and the
        // step ends only once it has (its engine run killed): no work of a
        // job outlives the job.
        m_abandon->store(true);
        // The destructor's body runs before the members go, so the look-up can still use the
        // loop's mailbox while this waits. The future is not valid when no refresh ever began.
        if (m_refresh_done.valid()) {
            m_refresh_done.wait();
        }
    }

    Status run() {
        // A cancel wakes the loop, which then looks at the flag.
        const CancelListener woken(m_in.cancel,
                                   [mailbox = m_loop.mailbox()] { mailbox->post([] {}); });
        schedule_tick();
        start_pass();
        m_loop.run([this] {
            advance();
            return m_outcome.has_value();
        });
        return std::move(*m_outcome);
    }

private:
    // Each timer fires once and arms the next, so ticks go on through a refresh and end when an
    // outcome is set.
    void schedule_tick() {
        m_loop.after(k_progress_period, [this] {
            if (m_outcome) {
                return;
            }
            const auto sample =
                m_ticker.tick(ProgressTicker::Clock::now(), m_in.counters->received.load(),
                              m_in.counters->expected.load());
            emit_and_log(*m_in.shell, progress_event(m_in.job_id, sample));
            schedule_tick();
        });
    }

    void start_pass() {
        auto& streams = *m_in.streams;
        // There may be at most two streams: connection_shares gives no more than two shares, and
        // refreshed() has links for only two.
        const auto shares = connection_shares(streams.size(), m_in.connections);
        m_runs.clear();
        for (std::size_t i = 0; i < streams.size(); ++i) {
            m_runs.push_back(
                std::make_unique<StreamRun>(m_loop, streams[i], *m_in.counters, shares[i]));
        }
        for (auto& run : m_runs) {
            run->start();
        }
    }

    // Looks at the cancel flag and the streams after every piece of the
    // loop's work.
    void advance() {
        if (m_outcome) {
            return;
        }
        // Tested before the refresh and the streams, so a cancel is noticed during a look-up and
        // wins over a stream's failure found in the same look.
        if (is_cancelled(m_in.cancel)) {
            m_outcome = cancelled_error();
            return;
        }
        // fail() has emptied m_runs by now; without this return the loop below would find nothing
        // unfinished and report success.
        if (m_refreshing) {
            return;
        }
        bool all_done = true;
        for (const auto& run : m_runs) {
            if (!run->finished()) {
                all_done = false;
                continue;
            }
            if (!run->result().ok()) {
                // fail() clears m_runs, so the error is built first and the loop over the runs
                // must be left right after.
                fail(Error{run->result().error_kind(), run->result().error()});
                return;
            }
        }
        if (all_done) {
            m_outcome = Status{};
        }
    }

    void fail(Error failure) {
        // The other stream is abandoned where it stands.
        m_runs.clear();
        // Only an expired link is worth a new look-up. The count covers the whole step, not one
        // stream, so the fourth expiry is final.
        if (failure.kind != ErrorKind::expired || m_refreshes >= k_max_refreshes) {
            m_outcome = std::move(failure);
            return;
        }
        ++m_refreshes;
        m_refreshing = true;
        // The look-up waits for the engine; the loop goes on ticking.
        auto done = std::make_shared<std::promise<void>>();
        m_refresh_done = done->get_future();
        spawn([mailbox = m_loop.mailbox(), engine = m_in.engine, id = m_in.video_id,
               abandon = m_abandon, self = this, done]() {
            auto info = look_up_video(*engine, id, abandon);
            mailbox->post(
                [self, info = std::move(info)]() mutable { self->refreshed(std::move(info)); });
            // Set last: once the destructor's wait returns, the task makes no further use of the
            // borrowed engine pointer.
            done->set_value();
        });
    }

    void refreshed(Result<VideoInfo> info) {
        m_refreshing = false;
        if (!info) {
            m_outcome = std::move(info).take_error();
            return;
        }
        const auto quality = pick_quality(info->qualities, m_in.p);
        if (!quality) {
            m_outcome = expired_error();
            return;
        }
        auto& streams = *m_in.streams;
        // Same order as the streams, video then audio, because the two are matched by index.
        const std::optional<StreamFormat> fresh[] = {quality->video, quality->audio};
        for (std::size_t i = 0; i < streams.size() && i < 2; ++i) {
            if (!fresh[i] || !streams[i].refresh_url(*fresh[i])) {
                m_outcome = expired_error();
                return;
            }
        }
        // Parts that were cut short are fetched again from their start.
        std::uint64_t on_disk = 0;
        for (const auto& stream : streams) {
            on_disk += stream.done_part_count() * k_part_size;
        }
        // A short last part counts here as a full one, so the sum can pass the real size and is
        // capped at the expected total.
        m_in.counters->received = std::min(m_in.counters->expected.load(), on_disk);
        start_pass();
    }

    const DownloadStepInputs& m_in;
    // Declared before m_runs so that the runs, which are built on the loop, are destroyed before
    // it.
    TransferLoop m_loop;
    ProgressTicker m_ticker;
    std::vector<std::unique_ptr<StreamRun>> m_runs;
    std::optional<Status> m_outcome;
    int m_refreshes = 0;
    bool m_refreshing = false;
    // Separate from the job's cancel flag: the destructor raises it to stop a look-up however the
    // step ended.
    CancelFlag m_abandon = make_cancel_flag();
    std::future<void> m_refresh_done;
};

} // namespace

Status download_all_streams(const DownloadStepInputs& in) {
    DownloadStep step(in);
    return step.run();
}

} // namespace twk
