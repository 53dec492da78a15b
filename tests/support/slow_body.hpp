#pragma once

// Answers that a test host sends slowly: after a pause, in small pieces
// with gaps between them, and for ever when asked to.

#include <atomic>
#include <chrono>
#include <httplib.h>
#include <memory>
#include <string>
#include <thread>

namespace twk::test {

struct SlowBody {
    std::string body;
    std::size_t piece = 1;
    std::chrono::milliseconds gap{0};
    // Before the first byte of the body; the headers go out at once.
    std::chrono::milliseconds pause{0};
    // Sends `body` again and again, never ending.
    bool endless = false;
};

// Set when the test ends, so that a host still sending lets its thread go.
using StopFlag = std::shared_ptr<std::atomic<bool>>;
inline StopFlag make_stop_flag() {
    return std::make_shared<std::atomic<bool>>(false);
}

// Sleeps for `time` unless `stop` is raised meanwhile; false when it was.
inline bool nap(std::chrono::milliseconds time, const StopFlag& stop) {
    const auto until = std::chrono::steady_clock::now() + time;
    while (!stop->load()) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= until) {
            return true;
        }
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
            until - now, std::chrono::milliseconds(20)));
    }
    return false;
}

// Sends `how` as the answer's body, without a length. The sending ends
// when the client goes away or `stop` is raised.
inline void send_slowly(httplib::Response& res, SlowBody how, StopFlag stop) {
    res.set_chunked_content_provider(
        "application/octet-stream", [how, stop](std::size_t offset, httplib::DataSink& sink) {
            if (!nap(offset == 0 ? how.pause : how.gap, stop)) {
                return false;
            }
            if (how.body.empty() || (!how.endless && offset >= how.body.size())) {
                sink.done();
                return true;
            }
            const std::size_t at = offset % how.body.size();
            const std::size_t n = std::min(how.piece, how.body.size() - at);
            return sink.write(how.body.data() + at, n);
        });
}

} // namespace twk::test
