#pragma once
// Plain-language schedules ("every 5 minutes", "daily at 9am", "weekdays at 6pm") read as
// five-field cron expressions, and free text made into a job name the cron validation accepts.
// Pure functions: no state, no I/O.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace kestovan::runtime::tools {

// The cron expression for the phrase, or a raw five-field expression passed through; else why
// the phrase was not understood.
std::expected<std::string, std::string> parse_schedule_to_cron(std::string_view schedule);

// The hour (0..23) of a time of day such as "9am", "12pm", "21:45" or "7".
std::expected<std::uint32_t, std::string> parse_time_to_hour(std::string_view time);

// Letters, digits, '-' and '_' only, words joined by '-', at most 120 bytes (cut on a character
// boundary); "scheduled-job" when nothing is left.
std::string sanitize_cron_job_name(std::string_view description);

}  // namespace kestovan::runtime::tools
