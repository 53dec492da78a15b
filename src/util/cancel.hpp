#pragma once

#include <atomic>
#include <memory>

namespace twk {

// A job's cancel request, shared between the cancel command (which sets it)
// and every long operation of the job (which only reads it). A null flag is
// never set.
using CancelFlag = std::shared_ptr<std::atomic<bool>>;

inline CancelFlag make_cancel_flag() {
    return std::make_shared<std::atomic<bool>>(false);
}

inline bool is_cancelled(const CancelFlag& flag) {
    return flag && flag->load(std::memory_order_relaxed);
}

} // namespace twk
