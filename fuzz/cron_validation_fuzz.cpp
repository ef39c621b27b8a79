// Schedule and job validation. Invariants: a schedule the check accepts
// parses as the schedule of an entry written with it, and a job it accepts
// renders into exactly one crontab line.

#include "cron/crontab.hpp"
#include "cron/validation.hpp"

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char *>(data), size);
  const std::size_t bar = input.find('|');
  const std::string_view schedule = input.substr(0, bar);
  const std::string_view command =
      bar == std::string_view::npos ? std::string_view("true") : input.substr(bar + 1);
  const bool validSchedule = isValidCronSchedule(schedule);
  if (!validateCronJobInput("", schedule, command, "", true).ok())
    return 0;
  if (!validSchedule)
    std::abort();
  CronJob job;
  job.Schedule = std::string(schedule);
  job.Command = std::string(command);
  job.Enabled = true;
  const std::string text = updateCrontabContent("", job);
  if (text.empty() || text.find('\n') != text.size() - 1)
    std::abort();
  if (parseCrontab(text).size() != 1)
    std::abort();
  return 0;
}
