/*
 * Builds the object by appending to one string; keys and texts are escaped by append_json_string,
 * while t_ms goes in as it stands and so has to be valid JSON already.
 */
#include "platform/log_line.h"

#include <cstdio>

namespace pc {
namespace {

void append_json_string(std::string& out, const char* s) {
  out += '"';
  for (; s && *s; ++s) {
    const unsigned char c = static_cast<unsigned char>(*s);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += char(c);
    } else if (c < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += char(c);
    }
  }
  out += '"';
}

}  // namespace

std::string log_line(const std::string& t_ms, uint64_t retrace, const char* event,
                     std::initializer_list<LogField> fields) {
  std::string line = "{\"t\":" + t_ms + ",\"retrace\":" + std::to_string(retrace) + ",\"event\":";
  append_json_string(line, event);
  for (const LogField& f : fields) {
    line += ',';
    append_json_string(line, f.key);
    line += ':';
    switch (f.kind) {
      case LogField::integer: line += std::to_string(f.number); break;
      case LogField::text: append_json_string(line, f.string); break;
      case LogField::boolean: line += f.number ? "true" : "false"; break;
    }
  }
  line += '}';
  return line;
}

}  // namespace pc
