#include "engine/event_log.hpp"

#include "util/clock.hpp"
#include "util/paths.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

namespace twk {

std::string event_log_line(double corrected_secs, const Json& event) {
    std::string line = fmt::format("{:.2f} ", corrected_secs);
    line += event.dump(-1, ' ', false, Json::error_handler_t::replace);
    line += '\n';
    return line;
}

void emit_and_log(Shell& shell, const Json& event) {
    if (auto path = env_var("TWK_LOG")) {
        // O_APPEND puts every write at the end whatever other tasks write
        // meanwhile, and one write per line keeps their lines apart.
        const int fd = ::open(path->c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
        if (fd >= 0) {
            const std::string line = event_log_line(corrected_now_secs(), event);
            (void)!::write(fd, line.data(), line.size());
            ::close(fd);
        }
    }
    (void)emit_event(shell, event);
}

} // namespace twk
