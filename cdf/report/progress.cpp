/*
 * Keeps one line on standard error that is redrawn in place while entries and bytes are counted.
 * Advance and Partial update the shared counters, then DrawWhenDue decides by a steady clock
 * whether Draw runs. Clear erases the line, and the destructor calls it so that no line outlives
 * the object. Off Windows, a shown line goes together with a stop notice, set by Draw and
 * withdrawn by Clear.
 */
#include "report/progress.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>

#include "cdf_process.h"
#include "text_out.h"

namespace cdfcli {

CLI::Option *AddProgressOptions(CLI::App *command, bool &progress, bool &no_progress) {
    CLI::Option *on = command->add_flag(
        "--progress", progress,
        "Show progress on standard error from the start, even where it is no terminal");
    CLI::Option *off = command->add_flag("--no-progress", no_progress, "Never show progress");
    on->excludes(off);
    return on;
}

ProgressMode ProgressModeOf(bool progress, bool no_progress) {
    return no_progress ? ProgressMode::kNever
           : progress  ? ProgressMode::kAlways
                       : ProgressMode::kAuto;
}

namespace {

constexpr auto kFirstDraw = std::chrono::milliseconds(1000);
constexpr auto kRedraw = std::chrono::milliseconds(200);
// Time left is estimated from work units: an entry costs about as much as
// this many bytes of data (making a file, against copying bytes).
constexpr double kBytesPerEntry = 64 * 1024;

// Back to the start of the line, and the line erased.
constexpr char kErase[] = "\r\033[K";

double MiB(std::uint64_t bytes) { return static_cast<double>(bytes) / (1 << 20); }

} // namespace

// next_draw_ is computed from start_, so start_ must stay declared before it in the class. With
// kAlways the first count draws at once.
Progress::Progress(ProgressMode mode, std::uint64_t total_entries,
                   std::uint64_t total_bytes)
    : enabled_(mode == ProgressMode::kAlways ||
               (mode == ProgressMode::kAuto && textout::IsTerminal(stderr))),
      start_(Clock::now()),
      next_draw_(mode == ProgressMode::kAlways ? start_ : start_ + kFirstDraw),
      total_entries_(total_entries), total_bytes_(total_bytes) {}

Progress::~Progress() { Clear(); }

void Progress::Advance(std::uint64_t bytes) {
    ++entries_;
    // bytes is the entry's whole size, of which partial_ is already counted: Partial(8),
    // Partial(16), Advance(20) add 8, 8 and 4. The min keeps the unsigned difference from wrapping
    // when the final size is smaller.
    bytes_ += bytes - std::min(bytes, partial_);
    partial_ = 0;
    DrawWhenDue();
}

void Progress::Partial(std::uint64_t bytes) {
    // bytes is the entry's running total, not an increment; a total lower than an earlier one adds
    // nothing.
    bytes_ += bytes - std::min(bytes, partial_);
    partial_ = std::max(bytes, partial_);
    DrawWhenDue();
}

void Progress::DrawWhenDue() {
    if (!enabled_) {
        return;
    }
    Clock::time_point now = Clock::now();
    if (now >= next_draw_) {
        Draw(now);
        next_draw_ = now + kRedraw;
    }
}

void Progress::Clear() {
    if (shown_) {
        std::fputs(kErase, stderr);
        std::fflush(stderr);
        shown_ = false;
#ifndef _WIN32
        cdf_platform_io::SetStopNotice(nullptr);
#endif
    }
}

void Progress::Draw(Clock::time_point now) {
    double seconds = std::chrono::duration<double>(now - start_).count();
    double done = static_cast<double>(entries_) * kBytesPerEntry +
                  static_cast<double>(bytes_);
    double all = static_cast<double>(total_entries_) * kBytesPerEntry +
                 static_cast<double>(total_bytes_);
    double rate = seconds > 0 ? MiB(bytes_) / seconds : 0;
    char left[32] = "";
    // Without work done there is nothing to divide by, and counts beyond the totals would give a
    // negative time; left then stays empty. Example: 10 of 40 entries without data in 5 s leave 15
    // s.
    if (done > 0 && all >= done) {
        std::snprintf(left, sizeof left, ", %.0f s left",
                      seconds * (all - done) / done);
    }
#ifndef _WIN32
    // From before the line shows, a stop signal (Ctrl+C) erases it before
    // the process ends.
    if (!shown_) {
        cdf_platform_io::SetStopNotice(kErase);
    }
#endif
    // The closing erase removes the tail of a longer line drawn before.
    std::fprintf(stderr,
                 "\r%" PRIu64 "/%" PRIu64 " entries, %.1f/%.1f MiB, %.1f MiB/s%s\033[K",
                 entries_, total_entries_, MiB(bytes_), MiB(total_bytes_), rate,
                 left);
    std::fflush(stderr);
    shown_ = true;
}

} // namespace cdfcli
