#pragma once
// One event of a host's log as a JSON object on one line:
// {"t":T,"retrace":N,"event":"E","key":value,...}, T the time in milliseconds as the host writes it.
#include <cstdint>
#include <initializer_list>
#include <string>

#include "platform/pc.h"

namespace pc {

std::string log_line(const std::string& t_ms, uint64_t retrace, const char* event,
                     std::initializer_list<LogField> fields);

}  // namespace pc
