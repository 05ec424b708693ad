// The one-line progress display of long extractions, on standard error.
#ifndef CDF_PROGRESS_H
#define CDF_PROGRESS_H

#include <chrono>
#include <cstdint>

namespace cdfcli {

enum class ProgressMode {
    kAuto,   // on a terminal, once the work has taken about a second
    kAlways, // from the start, wherever standard error goes
    kNever,
};

class Progress {
public:
    Progress(ProgressMode mode, std::uint64_t total_entries,
             std::uint64_t total_bytes);
    ~Progress();
    Progress(const Progress &) = delete;
    Progress &operator=(const Progress &) = delete;

    // Counts one entry more as done, and redraws the line when it is due.
    void Advance(std::uint64_t bytes);
    // Counts `bytes` of the entry under way as done, so that the line moves
    // during a large entry too; Advance then counts the rest of it.
    void Partial(std::uint64_t bytes);
    // Erases the line before another message goes to standard error.
    void Clear();

private:
    using Clock = std::chrono::steady_clock;
    void DrawWhenDue();
    void Draw(Clock::time_point now);

    bool enabled_;
    bool shown_ = false;
    Clock::time_point start_;
    Clock::time_point next_draw_;
    std::uint64_t total_entries_;
    std::uint64_t total_bytes_;
    std::uint64_t entries_ = 0;
    std::uint64_t bytes_ = 0;
    std::uint64_t partial_ = 0; // of the entry under way
};

} // namespace cdfcli

#endif
